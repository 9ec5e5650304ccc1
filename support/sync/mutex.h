// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis can
// follow (thread_annotations.h): the same std::mutex and std::condition_variable underneath,
// with the capability attributes that libstdc++'s types lack.
//
//   support::sync::Mutex mutex_;
//   support::sync::CondVar ready_;
//   bool done_ GUARDED_BY(mutex_) = false;
//
//   support::sync::MutexLock lock(mutex_);
//   ready_.wait(lock, [&]() REQUIRES(mutex_) { return done_; });
//
// A predicate runs with the mutex held, which the analysis cannot see through the wait, so the
// predicate says so itself with REQUIRES; one that touches guarded state without saying so is
// reported like any other access.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "support/sync/thread_annotations.h"

namespace support::sync {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a mutex from construction until unlock() or destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Releases the mutex before the end of the scope, for work that must not run under it
  // (waking a waiter, destroying items, calling a listener).
  void unlock() RELEASE() { lock_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable for a MutexLock. Every wait returns with the lock held again.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // Returns std::cv_status::timeout when `timeout` passed without a notification.
  template <class Rep, class Period>
  std::cv_status wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout);
  }

  // Waits until `done()` is true; `done` carries REQUIRES(the mutex).
  template <class Predicate>
  void wait(MutexLock& lock, Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    cv_.wait(lock.lock_, std::move(done));
  }
  // Waits until `done()` is true or `timeout` has passed; returns done()'s last value.
  template <class Rep, class Period, class Predicate>
  bool wait_for(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate done) NO_THREAD_SAFETY_ANALYSIS {
    return cv_.wait_for(lock.lock_, timeout, std::move(done));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace support::sync
