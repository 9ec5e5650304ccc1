/*
 * Turns SIGTERM, SIGINT and SIGHUP into requests recorded through requests.h, read by a thread of
 * its own from a signalfd. start() blocks the signals, makes the signalfd and two eventfds, then
 * starts the thread. The thread polls the signalfd and quit_fd_, records a reload or stop, and
 * writes wake_fd_ so the watch loop's wait ends; the owner drains it with clear_wake(). The
 * destructor writes quit_fd_, joins the thread, then closes the descriptors.
 */
#include "tool/src/signals.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "support/log/log.h"
#include "tool/src/requests.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

void signal_eventfd(int fd) {
  const uint64_t one = 1;
  // An eventfd's counter only fails to take a write when it would overflow: it is readable then.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

}  // namespace

// SIGTERM (15) gives 143.
int exit_status_after_second_signal(int signal) { return 128 + signal; }

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  // sigabbrev_np gives "TERM" for SIGTERM, hence "SIGTERM"; a number it has no name for gives e.g.
  // "signal 64".
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

tl::expected<std::unique_ptr<SignalWatch>, Error> SignalWatch::start(std::function<void(int signal)> on_stop) {
  auto fail = [] { return tl::unexpected(Error::signal_watch(support::share(support::SystemError::last()))); };
  const sigset_t set = handled_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return fail();
  std::unique_ptr<SignalWatch> watch(new SignalWatch());
  watch->on_stop_ = std::move(on_stop);
  watch->signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  // An early return destroys `watch`, whose destructor closes only the descriptors already made
  // (the others stay -1) and joins no thread.
  if (watch->signal_fd_ < 0) return fail();
  // Non-blocking, so clear_wake() returns at once when no request is pending instead of waiting.
  watch->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->wake_fd_ < 0) return fail();
  watch->quit_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (watch->quit_fd_ < 0) return fail();
  try {
    // The raw pointer stays valid: the destructor joins the thread before any member goes.
    watch->thread_ = std::thread([w = watch.get()] { w->read_signals(); });
  } catch (const std::system_error& e) {
    return tl::unexpected(Error::signal_watch(support::share(support::SystemError(e.code().value()))));
  }
  return watch;
}

SignalWatch::~SignalWatch() {
  if (thread_.joinable()) {
    // A nonzero counter makes quit_fd_ readable, ending the thread's poll.
    signal_eventfd(quit_fd_);
    thread_.join();
  }
  for (const int fd : {signal_fd_, wake_fd_, quit_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void SignalWatch::clear_wake() {
  uint64_t count;
  [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
}

void SignalWatch::read_signals() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {quit_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      support::log::error(kTarget, "Waiting for signals failed: {}", support::SystemError::last().message());
      return;
    }
    // Quit wins: a signal pending alongside it is left unread.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    if (::read(signal_fd_, &info, sizeof info) != sizeof info) continue;
    const int signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGHUP) {
      requests::ask_reload();
    } else if (requests::stop_asked()) {
      // The operator insists: the load in progress is abandoned as a killed one would be. Its
      // table was never attached, and the file is still in the watched folder.
      support::log::warn(kTarget,
                         "Second stop signal ({}): exiting at once, the file being loaded stays in the "
                         "watched folder and its table unattached",
                         signal_name(signal));
      ::_exit(exit_status_after_second_signal(signal));
    } else {
      requests::ask_stop(signal);
      if (on_stop_) on_stop_(signal);
    }
    // Written after SIGHUP too, so a reload also wakes the watch loop; the _exit path never gets
    // here.
    signal_eventfd(wake_fd_);
  }
}

}  // namespace scree
