#include "tool/src/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "support/log/log.h"
#include "tool/src/load_metrics.h"
#include "tool/src/unmoved_files.h"

namespace scree {
namespace {

// How often the loop looks at the watched directory's path while no event comes.
constexpr int kFolderCheckMs = 1000;

constexpr const char* kTarget = "scree";

// Appends the events in buffer[0, length) that carry a name to `events`. The kernel delivers
// whole events: a header, then `len` bytes holding the name, NUL-terminated and padded with NULs.
void collect_events(const char* buffer, size_t length, std::vector<WatchEvent>& events) {
  size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event header;
    std::memcpy(&header, buffer + offset, sizeof header);
    const char* name = buffer + offset + sizeof header;
    if (header.len > 0) {
      const EventKind kind = (header.mask & IN_MOVED_TO) != 0 ? EventKind::kMovedIn : EventKind::kClosedAfterWrite;
      events.push_back(WatchEvent{std::string(name, ::strnlen(name, header.len)), kind});
    }
    offset += sizeof header + header.len;
  }
}

}  // namespace

DestinationFolders destination_folders(const std::string& csv_directory) {
  const std::filesystem::path directory(csv_directory);
  return DestinationFolders{directory / "scree_swap", directory / "scree_error"};
}

DirectoryWatch::DirectoryWatch(int fd) : fd_(fd), buffer_(kBufferSize, 0) {}

DirectoryWatch::DirectoryWatch(DirectoryWatch&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

DirectoryWatch& DirectoryWatch::operator=(DirectoryWatch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

DirectoryWatch::~DirectoryWatch() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<DirectoryWatch, Error> DirectoryWatch::open(const std::string& directory) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::watch_init(support::share(support::SystemError::last())));
  DirectoryWatch watch(fd);
  // A C string would cut the path short at a NUL byte and watch another directory.
  if (directory.find('\0') != std::string::npos) {
    return tl::unexpected(Error::watch_add(support::share(support::TextError("path contains a NUL byte"))));
  }
  if (::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    return tl::unexpected(Error::watch_add(support::share(support::SystemError::last())));
  }
  return watch;
}

tl::expected<std::vector<WatchEvent>, Error> DirectoryWatch::read_events() {
  // Blocks: the descriptor is in blocking mode (the loop reads only once it is readable). The
  // tool installs no signal handler, so the read is never interrupted by one.
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n < 0) return tl::unexpected(Error::watch_read(support::share(support::SystemError::last())));
  if (n == 0) return tl::unexpected(Error::watch_read(support::share(support::TextError("read returned no events"))));
  std::vector<WatchEvent> events;
  collect_events(buffer_.data(), static_cast<size_t>(n), events);
  return events;
}

tl::expected<std::vector<std::string>, Error> DirectoryWatch::read_names() {
  auto events = read_events();
  if (!events) return tl::unexpected(std::move(events.error()));
  std::vector<std::string> names;
  names.reserve(events->size());
  for (WatchEvent& event : *events) names.push_back(std::move(event.name));
  return names;
}

namespace {

// The folder's identity, to notice that its path has gone or names another folder: the lock
// (folder_lock.h) keeps the folder open, and an open folder that is removed sends inotify no
// event until it is closed.
tl::expected<std::pair<dev_t, ino_t>, Error> identity(const std::string& directory) {
  struct stat info;
  if (::stat(directory.empty() ? "." : directory.c_str(), &info) != 0) {
    return tl::unexpected(Error::directory_examine(support::share(support::SystemError::last()), directory));
  }
  return std::make_pair(info.st_dev, info.st_ino);
}

// The watched folder's path and the identity it had when the watch began on it.
class WatchedFolder {
 public:
  // Takes the identity of `path` now, unless it is the path followed already.
  tl::expected<void, Error> follow(const std::string& path) {
    if (path_ && *path_ == path) return {};
    return follow_anew(path);
  }
  // Takes the identity of `path` now, also when it is the path followed already (a reload
  // moved to another folder of that name).
  tl::expected<void, Error> follow_anew(const std::string& path) {
    auto now = identity(path);
    if (!now) return tl::unexpected(std::move(now.error()));
    identity_ = *now;
    path_ = path;
    return {};
  }
  // DirectoryExamine when the path is gone or names another folder by now.
  tl::expected<void, Error> check() const {
    auto now = identity(*path_);
    if (!now) return tl::unexpected(std::move(now.error()));
    if (*now != identity_) {
      return tl::unexpected(
          Error::directory_examine(support::share(support::TextError("another directory has taken its name")), *path_));
    }
    return {};
  }

 private:
  std::optional<std::string> path_;
  std::pair<dev_t, ino_t> identity_{};
};

// The pause before the next attempt after a fault outside the files (the server unreachable, a
// full disk): 1 s, doubled after every failed attempt up to kLongestPause, so that a short
// outage costs seconds and a long one is neither hammered nor logged more than once a minute.
class RetryPause {
 public:
  std::chrono::seconds next(RetryCause cause) {
    const std::chrono::seconds pause = pause_;
    pause_ = std::min(pause_ * 2, kLongestPause);
    ++attempts_;
    if (cause != RetryCause::kConnection) only_connection_ = false;
    return pause;
  }
  uint64_t attempts() const { return attempts_; }
  // Whether every pause so far waited for the server to be reachable.
  bool only_connection() const { return only_connection_; }

 private:
  static constexpr std::chrono::seconds kLongestPause{60};
  std::chrono::seconds pause_{1};
  uint64_t attempts_ = 0;
  bool only_connection_ = true;
};

// Waits `pause` while answering requests: a stop ends the wait (kStop), a reload is taken at
// once (and the wait goes on). Events of the folder stay queued in the watch for the pass
// after the wait.
LoopControl::Turn pause_for(std::chrono::seconds pause, config::Config& config, std::optional<DirectoryWatch>& watch,
                            LoopControl& control) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + pause;
  LoopControl::Turn result = LoopControl::Turn::kNothing;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return result;
    pollfd fd = {control.wake_fd(), POLLIN, 0};
    const int ready =
        control.wake_fd() >= 0 ? ::poll(&fd, 1, static_cast<int>(left)) : ::poll(nullptr, 0, static_cast<int>(left));
    if (ready <= 0) continue;  // the time is up, or a signal broke the wait
    const LoopControl::Turn turn = control.between_passes(config, watch);
    if (turn == LoopControl::Turn::kStop) return turn;
    if (turn == LoopControl::Turn::kNewFolder) result = turn;
  }
}

}  // namespace

tl::expected<void, Error> watch_and_run(config::Config& config, const Pass& pass, LoopControl& control) {
  using Turn = LoopControl::Turn;
  using Clock = std::chrono::steady_clock;
  std::optional<DirectoryWatch> watch;
  WatchedFolder watched;
  std::vector<std::string> names;              // the first pass has none
  SettlingFiles& settling = settling_files();  // names of events not handed to a pass yet
  settling.clear();
  // A change of folder leaves behind what was waiting in the old one: names, files settling,
  // files whose move is retried (their folder is not watched any more and must not hold up the
  // new one's loads).
  const auto leave_folder = [&] {
    names.clear();
    settling.clear();
    unmoved_files().clear();
  };
  RetryPause retry;
  for (;;) {
    const DestinationFolders folders = destination_folders(config.csv_directory);
    if (auto done = pass(config, names, folders.swap, folders.error); !done) {
      const std::optional<RetryCause> cause = done.error().retry_cause();
      if (!cause) return tl::unexpected(std::move(done.error()));
      // The files wait in the folder; the same pass runs again once the pause is over.
      const std::chrono::seconds pause = retry.next(*cause);
      load_metrics().paused(*cause, retry.attempts());
      support::log::warn(kTarget, "Loading paused: {} (attempt {}), next attempt in {} s: {}", retry_cause_text(*cause),
                         retry.attempts(), pause.count(), support::error_chain(done.error()));
      const Turn turn = pause_for(pause, config, watch, control);
      if (turn == Turn::kStop) return {};
      if (turn == Turn::kNewFolder) leave_folder();
      continue;
    }
    if (retry.attempts() > 0) {
      if (retry.only_connection()) {
        support::log::info(kTarget, "The server can be reached again after {} failed attempt{}; loading goes on",
                           retry.attempts(), retry.attempts() == 1 ? "" : "s");
      } else {
        support::log::info(kTarget,
                           "The fault that paused loading has passed after {} failed attempt{}; loading goes on",
                           retry.attempts(), retry.attempts() == 1 ? "" : "s");
      }
      retry = RetryPause();
      load_metrics().resumed();
    }
    const Clock::time_point pass_ended = Clock::now();
    Turn turn = control.between_passes(config, watch);
    if (turn == Turn::kStop) return {};
    if (!watch) {
      auto opened = DirectoryWatch::open(config.csv_directory);
      if (!opened) return tl::unexpected(std::move(opened.error()));
      watch.emplace(std::move(*opened));
    }
    if (auto followed = watched.follow(config.csv_directory); !followed) return followed;
    if (turn == Turn::kNewFolder) leave_folder();
    // Repeat the pass that a request may have cut short (or begin the new folder's first).
    if (turn != Turn::kNothing) continue;

    // Wait for events, a request, a file that has settled or the next rescan; a request handled
    // while idle cuts no pass short. Every kFolderCheckMs without any, the folder's path is
    // checked.
    for (;;) {
      const std::chrono::milliseconds settle_time(config.settle_time);
      int timeout = kFolderCheckMs;
      if (config.rescan_interval > 0) {
        const auto due = pass_ended + std::chrono::seconds(config.rescan_interval);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left <= 0) {
          // A rescan: no event names a file, but those that have settled meanwhile go along.
          names = settling.take_due(config.csv_directory, settle_time, Clock::now());
          break;
        }
        timeout = static_cast<int>(std::min<int64_t>(left, kFolderCheckMs));
      }
      if (const auto next = settling.next_due()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<int64_t>(left, 0, timeout));
      }
      pollfd fds[2] = {{watch->fd(), POLLIN, 0}, {control.wake_fd(), POLLIN, 0}};
      const nfds_t count = control.wake_fd() >= 0 ? 2 : 1;
      const int ready = ::poll(fds, count, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(Error::watch_read(support::share(support::SystemError::last())));
      }
      if (ready == 0) {
        names = settling.take_due(config.csv_directory, settle_time, Clock::now());
        if (!names.empty()) break;
        if (auto same = watched.check(); !same) return same;
        continue;
      }
      if (count == 2 && fds[1].revents != 0) {
        turn = control.between_passes(config, watch);
        if (turn == Turn::kStop) return {};
        if (turn == Turn::kNewFolder) {
          if (auto followed = watched.follow_anew(config.csv_directory); !followed) return followed;
          leave_folder();
          break;
        }
      }
      if (fds[0].revents != 0) {
        auto read = watch->read_events();
        if (!read) return tl::unexpected(std::move(read.error()));
        const Clock::time_point now = Clock::now();
        for (const WatchEvent& event : *read) settling.add(config.csv_directory, event, settle_time, now);
        names = settling.take_due(config.csv_directory, settle_time, now);
        // A read of events only about the folder itself (its removal, say) still ends the wait:
        // the pass after it finds out what became of the folder.
        if (!names.empty() || read->empty()) break;
      }
    }
  }
}

}  // namespace scree
