// Named threads whose result is a value, and whose failure to start is a value too.
//
//   auto writer = NamedThread::spawn("writer", [rx] { return write_all(rx); });
//   if (!writer) return Error::spawn_thread(share(writer.error()));
//   ThreadResult result = writer->join();
//
// A thread's body returns ThreadResult: success or the error it ended with. A body that ends
// abnormally instead (an escaping C++ exception, such as std::bad_alloc) does not take the
// process down: join() reports it as an error of its own, so that such an end can never pass
// for success.
//
// The threads run under the batch scheduling policy (SCHED_BATCH): they are throughput threads
// that hand work to each other many thousand times a second, and under the normal policy each
// hand-over let the woken thread preempt the one that woke it (the reading loop above all), so
// that the two switched places on every chunk. A batch thread does not preempt on wake-up; it
// waits for the running thread's time slice. The policy needs no privilege; where the system
// refuses it anyway, the thread runs under the normal policy.
//
// A NamedThread that is destroyed unjoined joins first: no thread of a load outlives the object
// that started it. The owner must therefore make sure the body can finish, by closing the
// channels it waits on, before it lets the handle go.
#pragma once

#include <pthread.h>
#include <sched.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace tarn::pipeline {

using ThreadResult = tl::expected<void, support::ErrorPtr>;

// The error of a thread that ended without returning its result.
class AbnormalThreadEnd : public support::ErrorBase {
 public:
  AbnormalThreadEnd(std::string thread, std::string reason) : thread_(std::move(thread)), reason_(std::move(reason)) {}
  std::string message() const override { return fmt::format("Thread \"{}\" ended abnormally: {}", thread_, reason_); }

 private:
  std::string thread_;
  std::string reason_;
};

class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept
      : thread_(other.thread_), started_(std::exchange(other.started_, false)), shared_(std::move(other.shared_)) {}
  NamedThread& operator=(NamedThread&& other) noexcept {
    if (this != &other) {
      if (started_) join();
      thread_ = other.thread_;
      started_ = std::exchange(other.started_, false);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread() {
    if (started_) join();
  }

  // Starts `body` on a new thread named `name` (at most 15 bytes are kept by the system).
  // Fails with the system's error when the thread cannot be created.
  static tl::expected<NamedThread, support::SystemError> spawn(std::string name, std::function<ThreadResult()> body) {
    auto shared = std::make_shared<Shared>();
    shared->name = std::move(name);
    shared->body = std::move(body);
    NamedThread thread;
    // The new thread holds its own reference until it has stored its result.
    auto* arg = new std::shared_ptr<Shared>(shared);
    const int rc = pthread_create(&thread.thread_, nullptr, &NamedThread::run, arg);
    if (rc != 0) {
      delete arg;
      return tl::unexpected(support::SystemError(rc));
    }
    thread.started_ = true;
    thread.shared_ = std::move(shared);
    return thread;
  }

  bool joinable() const { return started_; }

  // Waits for the thread and returns its result. REQUIRES: joinable(); the handle is empty
  // afterwards.
  ThreadResult join() {
    if (!started_) return tl::unexpected(support::share(AbnormalThreadEnd("?", "joined twice")));
    pthread_join(thread_, nullptr);
    started_ = false;
    auto shared = std::move(shared_);
    if (!shared->result) return tl::unexpected(support::share(AbnormalThreadEnd(shared->name, "no result")));
    return std::move(*shared->result);
  }

 private:
  struct Shared {
    std::string name;
    std::function<ThreadResult()> body;
    std::optional<ThreadResult> result;  // written by the thread before it ends
  };

  static void* run(void* arg) {
    std::shared_ptr<Shared> shared = std::move(*static_cast<std::shared_ptr<Shared>*>(arg));
    delete static_cast<std::shared_ptr<Shared>*>(arg);
    pthread_setname_np(pthread_self(), shared->name.substr(0, 15).c_str());
    const sched_param batch{};  // the batch policy has no priority levels: 0
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    try {
      shared->result = shared->body();
    } catch (const std::exception& e) {
      shared->result = tl::unexpected(support::share(AbnormalThreadEnd(shared->name, e.what())));
    } catch (...) {
      shared->result = tl::unexpected(support::share(AbnormalThreadEnd(shared->name, "unknown exception")));
    }
    // Whatever the body captured (channel ends above all) goes now, not when the handle dies.
    shared->body = nullptr;
    return nullptr;
  }

  pthread_t thread_{};
  bool started_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarn::pipeline
