#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tarn/src/pipeline/channel.h"

namespace tarn::sync {
namespace {

using namespace std::chrono_literals;

// How long a test waits before concluding that a call is blocked. A call that should have
// blocked but did not is caught on almost every run; a correct channel never fails this way.
constexpr auto kSettle = 50ms;

// Runs `send` on its own thread and tells whether (and how) it completed.
struct PendingSend {
  std::atomic<int> state{0};  // 0 waiting, 1 sent, 2 refused
  std::thread thread;

  template <class T>
  PendingSend(const Sender<T>& tx, T value) {
    thread = std::thread([this, tx, v = std::move(value)]() mutable { state = tx.send(std::move(v)) ? 1 : 2; });
  }
  ~PendingSend() {
    if (thread.joinable()) thread.join();
  }
  int finish() {
    thread.join();
    return state;
  }
};

TEST(Channel, DeliversInSendingOrderThenEndsWhenEverySenderLeft) {
  for (size_t capacity : {1u, 3u, 1000u}) {
    SCOPED_TRACE(capacity);
    auto [tx, rx] = bounded<int>(capacity);
    Sender<int> clone = tx;
    std::atomic<bool> producer_left{false};
    std::thread producer([tx = std::move(tx), &producer_left]() mutable {
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i));
      tx.reset();
      producer_left = true;
    });
    std::vector<int> got;
    // The clone sends once the first sender has left: the channel must not end with it.
    std::thread late([&] {
      while (!producer_left) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(kSettle);
      ASSERT_TRUE(clone.send(1000));
      clone.reset();
    });
    while (auto v = rx.recv()) got.push_back(*v);
    producer.join();
    late.join();
    // Everything sent before the end is drained; the end comes only after the clone left too.
    ASSERT_EQ(got.size(), 101u);
    EXPECT_EQ(got.back(), 1000);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
    EXPECT_FALSE(rx.recv().has_value());  // the end is reported again
  }
}

TEST(Channel, SendWaitsWhileFull) {
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  PendingSend third(tx, 3);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(third.state, 0) << "a send into a full channel must wait";
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(third.finish(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Channel, RecvWaitsWhileEmptyAndASenderIsLeft) {
  auto [tx, rx] = bounded<int>(4);
  std::atomic<bool> done{false};
  std::thread consumer([&, rx = std::move(rx)] {
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_FALSE(rx.recv().has_value());
    done = true;
  });
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(tx.send(7));
  std::this_thread::sleep_for(kSettle);
  EXPECT_FALSE(done) << "recv must wait for the last sender to leave";
  tx.reset();
  consumer.join();
  EXPECT_TRUE(done);
}

TEST(Channel, SendFailsOnceEveryReceiverLeft) {
  struct Case {
    const char* name;
    size_t capacity;
    int preload;  // items sent before the receivers leave
    bool waits;   // whether the send started then has to wait for room or a taker
  } cases[] = {
      {"bounded channel with room", 4, 0, false},
      {"full bounded channel, sender waiting", 2, 2, true},
      {"hand-over channel, sender waiting", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = bounded<int>(c.capacity);
    Receiver<int> second = rx;
    for (int i = 0; i < c.preload; ++i) ASSERT_TRUE(tx.send(i));
    PendingSend waiting(tx, 99);
    std::this_thread::sleep_for(kSettle);
    if (!c.waits) {
      // A send into room completes on its own; on a busy machine its thread may start late.
      for (int i = 0; i < 1000 && waiting.state == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rx.reset();
    std::this_thread::sleep_for(kSettle);
    if (c.waits) {
      EXPECT_EQ(waiting.state, 0) << "one receiver is still there";
    }
    second.reset();
    EXPECT_EQ(waiting.finish(), c.waits ? 2 : 1);
    EXPECT_FALSE(tx.send(100));
  }
}

TEST(Channel, ItemsLeftBehindByTheLastReceiverAreDestroyed) {
  auto tracked = std::make_shared<int>(0);
  auto [tx, rx] = bounded<std::shared_ptr<int>>(4);
  ASSERT_TRUE(tx.send(tracked));
  ASSERT_TRUE(tx.send(tracked));
  EXPECT_EQ(tracked.use_count(), 3);
  rx.reset();
  EXPECT_EQ(tracked.use_count(), 1);
  EXPECT_FALSE(tx.send(tracked));
  EXPECT_EQ(tracked.use_count(), 1) << "a refused item is not kept";
}

TEST(Channel, HandOverCompletesOnlyWhenTaken) {
  auto [tx, rx] = bounded<std::unique_ptr<int>>(0);
  PendingSend first(tx, std::make_unique<int>(1));
  PendingSend second(tx, std::make_unique<int>(2));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(first.state, 0);
  EXPECT_EQ(second.state, 0);
  auto a = rx.recv();
  auto b = rx.recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(**a + **b, 3);
  EXPECT_EQ(first.finish(), 1);
  EXPECT_EQ(second.finish(), 1);
}

TEST(Channel, HandOverWithoutAnyReceiverFailsAtOnce) {
  auto [tx, rx] = bounded<int>(0);
  rx.reset();
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, EmptyHandlesNeitherSendNorReceive) {
  Sender<int> tx;
  Receiver<int> rx;
  EXPECT_FALSE(tx);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(rx.recv().has_value());
  auto [a, b] = bounded<int>(1);
  Sender<int> moved = std::move(a);
  EXPECT_FALSE(a.send(1));  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
  EXPECT_TRUE(moved.send(1));
}

TEST(Channel, HandleAssignmentKeepsTheCountsRight) {
  auto [tx, rx] = bounded<int>(1);
  auto [other_tx, other_rx] = bounded<int>(1);
  Sender<int> copy = other_tx;
  copy = tx;         // leaves the other channel, joins this one
  other_tx.reset();  // the other channel's last sender
  EXPECT_FALSE(other_rx.recv().has_value());
  tx.reset();
  ASSERT_TRUE(copy.send(5));
  copy = Sender<int>();  // this channel's last sender leaves by assignment
  EXPECT_EQ(rx.recv(), 5);
  EXPECT_FALSE(rx.recv().has_value());
}

// Several producers and consumers: every item arrives exactly once, and each consumer sees each
// producer's items in the order they were sent.
TEST(Channel, ManyProducersManyConsumers) {
  for (size_t capacity : {0u, 1u, 8u}) {
    SCOPED_TRACE(capacity);
    constexpr int kProducers = 4, kConsumers = 3, kItems = 5000;
    auto [tx, rx] = bounded<std::pair<int, int>>(capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([p, tx = tx] {
        for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send({p, i}));
      });
    }
    tx.reset();
    std::vector<std::vector<int>> seen(kConsumers * kProducers);
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([c, rx = rx, &seen] {
        while (auto item = rx.recv()) seen[c * kProducers + item->first].push_back(item->second);
      });
    }
    rx.reset();
    for (auto& t : threads) t.join();
    for (int p = 0; p < kProducers; ++p) {
      std::vector<int> all;
      for (int c = 0; c < kConsumers; ++c) {
        const auto& mine = seen[c * kProducers + p];
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
      }
      std::sort(all.begin(), all.end());
      ASSERT_EQ(all.size(), static_cast<size_t>(kItems));
      for (int i = 0; i < kItems; ++i) ASSERT_EQ(all[i], i);
    }
  }
}

}  // namespace
}  // namespace tarn::sync
