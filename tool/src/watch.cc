#include "tool/src/watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Blocks: the descriptor is in blocking mode. The tool installs no signal handler, so the
  // read is never interrupted by one.
  const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
  if (n < 0) return tl::unexpected(Error::watch_read(support::share(support::SystemError::last())));
  if (n == 0) return tl::unexpected(Error::watch_read(support::share(support::TextError("read returned no events"))));
  std::vector<std::string> names;
  collect_names(buffer_.data(), static_cast<size_t>(n), names);
  return names;
}

tl::expected<bool, Error> DirectoryWatch::wait(int timeout_ms) {
  pollfd ready = {fd_, POLLIN, 0};
  const int n = ::poll(&ready, 1, timeout_ms);
  if (n < 0) return tl::unexpected(Error::watch_read(support::share(support::SystemError::last())));
  return n > 0;
}

Error watch_and_run(config::Config& config, const Pass& pass) {
  const DestinationFolders folders = destination_folders(config.csv_directory);
  if (auto first = pass(config, {}, folders.swap, folders.error); !first) return std::move(first.error());
  auto watch = DirectoryWatch::open(config.csv_directory);
  if (!watch) return std::move(watch.error());
  const std::string& directory = config.csv_directory;
  const char* path = directory.empty() ? "." : directory.c_str();
  struct stat watched;
  if (::stat(path, &watched) != 0) {
    return Error::directory_examine(support::share(support::SystemError::last()), directory);
  }
  for (;;) {
    auto ready = watch->wait(kFolderCheckMs);
    if (!ready) return std::move(ready.error());
    if (!*ready) {
      struct stat now;
      if (::stat(path, &now) != 0) {
        return Error::directory_examine(support::share(support::SystemError::last()), directory);
      }
      if (now.st_dev != watched.st_dev || now.st_ino != watched.st_ino) {
        return Error::directory_examine(
            support::share(support::TextError("another directory has taken its name")), directory);
      }
      continue;
    }
    auto names = watch->read_names();
    if (!names) return std::move(names.error());
    if (auto done = pass(config, *names, folders.swap, folders.error); !done) return std::move(done.error());
  }
}

}  // namespace scree
