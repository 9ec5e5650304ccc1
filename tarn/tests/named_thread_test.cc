/*
 * Tests NamedThread. spawn runs a body on a new thread that names itself and switches to
 * SCHED_BATCH before the body starts. join turns the body's ThreadResult, or an exception escaping
 * the body, into a result. A handle dropped without join still waits for its thread. The body's
 * captures are freed as soon as it returns, before any join.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/errors/error.h"
#include "tarn/src/pipeline/thread.h"

namespace tarn::pipeline {
namespace {

// Reads the kernel's name for the calling thread; getline drops the newline that ends the file.
std::string own_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Flattens a result to "success" or its full error chain, so that every case compares as a string.
std::string outcome(ThreadResult result) { return result ? "success" : support::error_chain(*result.error()); }

TEST(NamedThread, ResultsAndAbnormalEnds) {
  struct Case {
    const char* name;
    std::function<ThreadResult()> body;
    std::string outcome;
  } cases[] = {
      {"worker_1", [] { return ThreadResult(); }, "success"},
      {"writer", [] { return ThreadResult(tl::unexpected(support::share(support::TextError("failed")))); }, "failed"},
      // An escaping exception must never pass for success.
      {"worker_2", []() -> ThreadResult { throw std::runtime_error("boom"); },
       "Thread \"worker_2\" ended abnormally: boom"},
      {"worker_3", []() -> ThreadResult { throw 42; }, "Thread \"worker_3\" ended abnormally: unknown exception"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen_name;
    int seen_policy = -1;
    // The case's body is copied into the closure, and the name and policy are written through
    // references. They are read only after join returns.
    auto thread = NamedThread::spawn(c.name, [&seen_name, &seen_policy, body = c.body] {
      seen_name = own_name();
      seen_policy = sched_getscheduler(0);
      return body();
    });
    ASSERT_TRUE(thread);
    EXPECT_EQ(outcome(thread->join()), c.outcome);
    EXPECT_EQ(seen_name, c.name) << "the thread names itself before its body runs";
    EXPECT_EQ(seen_policy, SCHED_BATCH) << "hand-overs between load threads must not preempt";
    EXPECT_FALSE(thread->joinable());
  }
}

TEST(NamedThread, LongNamesAreCutToWhatTheSystemKeeps) {
  std::string seen;
  // Linux keeps at most 15 characters of a thread name, so the 19-character name comes back as its
  // first 15.
  auto thread = NamedThread::spawn("worker_123456789012", [&] {
    seen = own_name();
    return ThreadResult();
  });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join());
  EXPECT_EQ(seen, "worker_12345678");
}

TEST(NamedThread, DroppedHandleWaitsForTheThread) {
  std::atomic<bool> finished{false};
  {
    // The handle leaves scope without join, so finished can be true afterwards only if the
    // destructor waited for the body.
    auto thread = NamedThread::spawn("worker_9", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
      return ThreadResult();
    });
    ASSERT_TRUE(thread);
  }
  EXPECT_TRUE(finished) << "the handle's destructor returned before its thread ended";
}

TEST(NamedThread, CapturedStateIsReleasedWhenTheBodyEnds) {
  // A thread's captures (channel ends above all) must go when its body returns, not when the
  // handle is joined or dropped, so that the stages downstream see the end at once.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<bool> body_done{false};
  auto thread = NamedThread::spawn("worker_1", [token = std::move(token), &body_done] {
    body_done = true;
    return ThreadResult();
  });
  ASSERT_TRUE(thread);
  // Polls up to 500 times, 2 ms apart, for the captured pointer to be freed, and calls join only
  // afterwards.
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(body_done);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(thread->join());
}

}  // namespace
}  // namespace tarn::pipeline
