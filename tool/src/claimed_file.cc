/*
 * Opens a watched-folder file only when it is a regular file, checking it with lstat before the
 * open and fstat after, and keeps the fstat result. still_claimed and same_file_at compare that
 * saved state with the file on the descriptor and at the path. A move hands the descriptor over
 * and leaves -1 behind, so only one object closes it.
 */
#include "tool/src/claimed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace scree {

tl::expected<ClaimedFile, ClaimedFile::Refused> ClaimedFile::claim(const std::filesystem::path& path) {
  using Why = Refused::Why;
  const auto refused = [](Why why, int system_error = 0) { return tl::unexpected(Refused{why, system_error}); };
  // A device is not even opened: opening some of them does something.
  struct stat entry;
  // Any other lstat failure settles nothing; the open below then reports the cause.
  if (::lstat(path.c_str(), &entry) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return refused(Why::kGone);
  } else if (!S_ISREG(entry.st_mode)) {
    return refused(Why::kNotAFile);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A symbolic link renamed over the file since the lstat: never followed.
    if (error == ELOOP) return refused(Why::kNotAFile);
    if (error == ENOENT || error == ENOTDIR) return refused(Why::kGone);
    return refused(Why::kUnopenable, error);
  }
  struct stat seen;
  if (::fstat(fd, &seen) != 0) {
    const int error = errno;
    ::close(fd);
    return refused(Why::kUnopenable, error);
  }
  // Catches a FIFO or other non-regular file put at the name between the lstat and the open;
  // O_NONBLOCK kept that open from waiting.
  if (!S_ISREG(seen.st_mode)) {
    ::close(fd);
    return refused(Why::kNotAFile);
  }
  // Reads of a regular file never wait anyway; the flag is dropped so that it plays no part.
  const int flags = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the flag stays set, which reads of a regular file do not notice.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ClaimedFile(fd, path, seen);
}

ClaimedFile::ClaimedFile(int fd, std::filesystem::path path, const struct stat& seen)
    : fd_(fd), path_(std::move(path)), seen_(seen) {}

ClaimedFile::ClaimedFile(ClaimedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), seen_(other.seen_) {}

ClaimedFile& ClaimedFile::operator=(ClaimedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    seen_ = other.seen_;
  }
  return *this;
}

ClaimedFile::~ClaimedFile() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<void, Error> ClaimedFile::still_claimed() const {
  struct stat now;
  // Size and modification time, down to the nanosecond, must both match the claim.
  const bool unchanged = ::fstat(fd_, &now) == 0 && now.st_size == seen_.st_size &&
                         now.st_mtim.tv_sec == seen_.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec;
  // The fstat comparison sees writes to the claimed inode, and same_file_at sees something renamed
  // over the path; both must pass.
  if (!unchanged || !same_file_at(path_, seen_)) return tl::unexpected(Error::file_changed(path_.string()));
  return {};
}

bool same_file_at(const std::filesystem::path& path, const struct stat& seen) {
  struct stat at_path;
  // A failed lstat, as after the name was removed, counts as a different file.
  return ::lstat(path.c_str(), &at_path) == 0 && at_path.st_dev == seen.st_dev && at_path.st_ino == seen.st_ino;
}

}  // namespace scree
