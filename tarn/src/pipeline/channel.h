// Bounded first-in first-out channels between threads, with any number of senders and
// receivers.
//
//   auto [tx, rx] = sync::bounded<RawPage>(1000);
//   std::thread([tx = tx] { ... tx.send(std::move(page)) ... });   // a copy is one more sender
//   while (auto page = rx.recv()) write(*page);                     // ends when all senders left
//
// Ends of a channel are counted handles: copying a Sender or Receiver adds a participant,
// destroying or reset()ing it removes one. The counts decide how a stage ends:
//
//  * send() waits while the channel holds `capacity` items, and fails once no receiver is
//    left (also while it waits), so a producer notices that its consumers are gone;
//  * recv() waits while the channel is empty, and reports the end once it is empty and no
//    sender is left, so a consumer drains everything that was sent before the end.
//
// A capacity of 0 makes a hand-over channel: send() returns only once a receiver has taken its
// item (or fails when the last receiver leaves first); no item is ever stored for later.
//
// Waiting is cheap to wake in batches: in a large channel a waiting receiver is woken once a
// batch of items is queued (and looks again at least every millisecond), so a fast consumer
// of a busy channel sleeps once per batch rather than once per item. A waiting side sleeps at
// once, without spinning first: on a machine shared with other work, spinning cost more than
// the wake-ups it saved, and yielding the processor while waiting could cost whole time slices.
//
// Items sent into a channel whose receivers are all gone are destroyed at once, outside the
// lock. One mutex guards a channel; it is never held while an item is destroyed or while the
// caller's code runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/sync/mutex.h"

namespace tarn::sync {

namespace channel_internal {

// A first-in first-out ring of items that grows (doubling) when full and never shrinks, so a
// channel that has reached its working size allocates nothing per item.
template <class T>
class Ring {
 public:
  explicit Ring(size_t initial) : slots_(std::max<size_t>(initial, 1)) {}

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return *slots_[head_]; }

  void push_back(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> larger(slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) larger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(larger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

template <class T>
struct State {
  // The ring starts at the capacity (at most 1024 slots: a huge capacity is a bound, not a
  // promise of traffic) and grows on demand.
  explicit State(size_t cap)
      : capacity(cap), wake_batch(std::clamp<size_t>(cap / 16, 1, 64)), queue(std::min<size_t>(cap, 1024)) {}

  struct Slot {
    uint64_t ticket;  // order of sending; a receiver takes slots in ticket order
    T value;
  };

  support::sync::Mutex mutex;
  support::sync::CondVar readable;  // an item arrived, or the last sender left
  support::sync::CondVar writable;  // room freed, an item was taken, or the last receiver left
  const size_t capacity;
  // A waiting receiver is woken once this many items are queued, a waiting sender once this
  // many slots are free; in between they look again every kNap. For a large channel this
  // turns one wake-up (two context switches) per item into one per batch; for a small one
  // (batch 1) every item wakes at once.
  const size_t wake_batch;
  static constexpr std::chrono::milliseconds kNap{1};
  Ring<Slot> queue GUARDED_BY(mutex);
  size_t senders GUARDED_BY(mutex) = 0;
  size_t receivers GUARDED_BY(mutex) = 0;
  uint64_t next_ticket GUARDED_BY(mutex) = 0;
  // Every ticket below this one has been taken by a receiver (tickets are taken in order).
  uint64_t taken_below GUARDED_BY(mutex) = 0;
  size_t idle_receivers GUARDED_BY(mutex) = 0;  // receivers waiting for an item
  size_t idle_senders GUARDED_BY(mutex) = 0;    // senders waiting for room
};

}  // namespace channel_internal

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { join(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      reset();
      state_ = other.state_;
      join();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Sends one item; see the file comment for when it waits. Returns false, with the item
  // destroyed, when no receiver is left (or this handle was reset).
  [[nodiscard]] bool send(T value) const {
    if (!state_) return false;
    auto& s = *state_;
    support::sync::MutexLock lock(s.mutex);
    if (s.capacity > 0) {
      if (s.receivers != 0 && s.queue.size() >= s.capacity) {
        ++s.idle_senders;
        while (s.receivers != 0 && s.queue.size() >= s.capacity) s.writable.wait_for(lock, s.kNap);
        --s.idle_senders;
      }
      if (s.receivers == 0) {
        lock.unlock();  // the refused item dies with the parameter, after the lock is released
        return false;
      }
      s.queue.push_back({s.next_ticket++, std::move(value)});
      const bool wake = s.idle_receivers > 0 && s.queue.size() >= s.wake_batch;
      lock.unlock();
      if (wake) s.readable.notify_one();
      return true;
    }
    // Hand-over: queue the item for a waiting receiver and wait until it has been taken.
    if (s.receivers == 0) {
      lock.unlock();
      return false;
    }
    const uint64_t ticket = s.next_ticket++;
    s.queue.push_back({ticket, std::move(value)});
    s.readable.notify_one();
    s.writable.wait(lock, [&]() REQUIRES(s.mutex) { return s.receivers == 0 || s.taken_below > ticket; });
    // When the last receiver left, it destroyed the queued items, ours among them.
    return s.taken_below > ticket;
  }

  // Leaves the channel; the handle is empty afterwards.
  void reset() {
    if (!state_) return;
    auto& s = *state_;
    bool last;
    {
      support::sync::MutexLock lock(s.mutex);
      last = --s.senders == 0;
    }
    if (last) s.readable.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(size_t capacity);

  explicit Sender(std::shared_ptr<channel_internal::State<T>> state) : state_(std::move(state)) { join(); }
  void join() {
    if (!state_) return;
    support::sync::MutexLock lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<channel_internal::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& other) : state_(other.state_) { join(); }
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(const Receiver& other) {
    if (this != &other) {
      reset();
      state_ = other.state_;
      join();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // The next item in sending order; waits while the channel is empty and a sender is left.
  // Nothing once the channel is empty and every sender has left (or this handle was reset).
  std::optional<T> recv() const {
    if (!state_) return std::nullopt;
    auto& s = *state_;
    support::sync::MutexLock lock(s.mutex);
    if (s.queue.empty() && s.senders != 0) {
      ++s.idle_receivers;
      while (s.queue.empty() && s.senders != 0) s.readable.wait_for(lock, s.kNap);
      --s.idle_receivers;
    }
    if (s.queue.empty()) return std::nullopt;
    std::optional<T> value(std::move(s.queue.front().value));
    s.taken_below = s.queue.front().ticket + 1;
    s.queue.pop_front();
    if (s.capacity == 0) {
      // A hand-over sender waits for its own ticket, so all of them must look.
      lock.unlock();
      s.writable.notify_all();
    } else {
      const bool wake = s.idle_senders > 0 && s.capacity - s.queue.size() >= s.wake_batch;
      lock.unlock();
      if (wake) s.writable.notify_one();
    }
    return value;
  }

  // Leaves the channel; the handle is empty afterwards. The last receiver to leave destroys
  // the items still queued and fails every waiting and later send.
  void reset() {
    if (!state_) return;
    auto& s = *state_;
    std::vector<T> orphans;
    {
      support::sync::MutexLock lock(s.mutex);
      if (--s.receivers == 0) {
        orphans.reserve(s.queue.size());
        for (; !s.queue.empty(); s.queue.pop_front()) orphans.push_back(std::move(s.queue.front().value));
      }
    }
    s.writable.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(size_t capacity);

  explicit Receiver(std::shared_ptr<channel_internal::State<T>> state) : state_(std::move(state)) { join(); }
  void join() {
    if (!state_) return;
    support::sync::MutexLock lock(state_->mutex);
    ++state_->receivers;
  }

  std::shared_ptr<channel_internal::State<T>> state_;
};

// A new channel holding at most `capacity` items (0: hand-over), with one sender and one
// receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto state = std::make_shared<channel_internal::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tarn::sync
