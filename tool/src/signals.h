// The signals a service manager and an operator send: SIGTERM and SIGINT stop the tool after
// the file being loaded, a second one ends it at once; SIGHUP reloads the configuration between
// files.
//
// No handler runs in signal context. The three signals are blocked in every thread and read
// from a signalfd by a thread of their own, which records the request (requests.h) and makes
// an eventfd readable, so that the watch loop's wait ends. The loader's threads never see a
// signal: they inherit the blocked mask.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <tl/expected.hpp>

#include "tool/src/error.h"

namespace scree {

class SignalWatch {
 public:
  // Blocks SIGTERM, SIGINT and SIGHUP in the calling thread and starts the reading thread. Call
  // it before any other thread starts: only threads started later inherit the mask.
  // `on_stop` runs on the reading thread when the first stop request arrives (to tell the
  // service manager). SignalWatch when a descriptor or the thread cannot be made.
  static tl::expected<std::unique_ptr<SignalWatch>, Error> start(std::function<void(int signal)> on_stop);

  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Readable after a request arrived, until clear_wake().
  int wake_fd() const { return wake_fd_; }
  void clear_wake();

 private:
  SignalWatch() = default;
  void read_signals();

  int signal_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd the reading thread writes to
  int quit_fd_ = -1;  // an eventfd that ends the reading thread
  std::function<void(int)> on_stop_;
  std::thread thread_;
};

// "SIGTERM", "SIGHUP", ...
std::string signal_name(int signal);

// The exit status after a second stop request ended the tool at once: 128 + the signal, as a
// shell reports a process a signal ended.
int exit_status_after_second_signal(int signal);

}  // namespace scree
