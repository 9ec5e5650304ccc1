#include "tool/src/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace scree {
namespace {

// How often the loop looks at the watched directory's path while no event comes.
constexpr int kFolderCheckMs = 1000;

// Appends the names of the events in buffer[0, length) to `names`. The kernel delivers whole
// events: a header, then `len` bytes holding the name, NUL-terminated and padded with NULs.
void collect_names(const char* buffer, size_t length, std::vector<std::string>& names) {
  size_t offset = 0;
  while (offset + sizeof(inotify_event) <= length) {
    inotify_event header;
    std::memcpy(&header, buffer + offset, sizeof header);
    const char* name = buffer + offset + sizeof header;
    if (header.len > 0) names.emplace_back(name, ::strnlen(name, header.len));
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
  if (::inotify_add_watch(fd, directory.c_str(), IN_CLOSE_WRITE) < 0) {
    return tl::unexpected(Error::watch_add(support::share(support::SystemError::last())));
  }
  return watch;
}

tl::expected<std::vector<std::string>, Error> DirectoryWatch::read_names() {
  // Blocks: the descriptor is in blocking mode (the loop reads only once it is readable). The
  // tool installs no signal handler, so the read is never interrupted by one.
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n < 0) return tl::unexpected(Error::watch_read(support::share(support::SystemError::last())));
  if (n == 0) return tl::unexpected(Error::watch_read(support::share(support::TextError("read returned no events"))));
  std::vector<std::string> names;
  collect_names(buffer_.data(), static_cast<size_t>(n), names);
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

}  // namespace

tl::expected<void, Error> watch_and_run(config::Config& config, const Pass& pass, LoopControl& control) {
  using Turn = LoopControl::Turn;
  std::optional<DirectoryWatch> watch;
  std::pair<dev_t, ino_t> watched{};
  std::vector<std::string> names;  // the first pass has none
  for (;;) {
    const DestinationFolders folders = destination_folders(config.csv_directory);
    if (auto done = pass(config, names, folders.swap, folders.error); !done) return tl::unexpected(std::move(done.error()));
    const std::string folder = config.csv_directory;
    Turn turn = control.between_passes(config, watch);
    if (turn == Turn::kStop) return {};
    if (!watch) {
      auto opened = DirectoryWatch::open(config.csv_directory);
      if (!opened) return tl::unexpected(std::move(opened.error()));
      watch.emplace(std::move(*opened));
    }
    if (!watched.second || config.csv_directory != folder) {
      auto now = identity(config.csv_directory);
      if (!now) return tl::unexpected(std::move(now.error()));
      watched = *now;
    }
    if (turn == Turn::kNewFolder) names.clear();
    // Repeat the pass that a request may have cut short (or begin the new folder's first).
    if (turn != Turn::kNothing) continue;

    // Wait for events or a request; a request handled while idle cuts no pass short. Every
    // kFolderCheckMs without either, the folder's path is checked.
    for (;;) {
      pollfd fds[2] = {{watch->fd(), POLLIN, 0}, {control.wake_fd(), POLLIN, 0}};
      const nfds_t count = control.wake_fd() >= 0 ? 2 : 1;
      const int ready = ::poll(fds, count, kFolderCheckMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(Error::watch_read(support::share(support::SystemError::last())));
      }
      if (ready == 0) {
        auto now = identity(config.csv_directory);
        if (!now) return tl::unexpected(std::move(now.error()));
        if (*now != watched) {
          return tl::unexpected(Error::directory_examine(
              support::share(support::TextError("another directory has taken its name")), config.csv_directory));
        }
        continue;
      }
      if (count == 2 && fds[1].revents != 0) {
        turn = control.between_passes(config, watch);
        if (turn == Turn::kStop) return {};
        if (turn == Turn::kNewFolder) {
          auto now = identity(config.csv_directory);
          if (!now) return tl::unexpected(std::move(now.error()));
          watched = *now;
          names.clear();
          break;
        }
      }
      if (fds[0].revents != 0) {
        auto read = watch->read_names();
        if (!read) return tl::unexpected(std::move(read.error()));
        names = std::move(*read);
        break;
      }
    }
  }
}

}  // namespace scree
