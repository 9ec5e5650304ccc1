/*
 * Takes an exclusive flock on the watched folder's own directory descriptor without waiting, and
 * keeps that descriptor in a move-only FolderLock whose destructor closes it, which releases the
 * lock. Only the failure paths of take() return before the lock is wrapped and handed back.
 */
#include "tool/src/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace scree {

tl::expected<FolderLock, Error> FolderLock::take(const std::string& folder) {
  // A C string would cut the path short at a NUL byte and lock another folder.
  if (folder.find('\0') != std::string::npos) {
    return tl::unexpected(
        Error::directory_examine(support::share(support::TextError("path contains a NUL byte")), folder));
  }
  // An empty folder stands for the current directory. O_CLOEXEC keeps a child process from
  // inheriting the descriptor, which would keep the lock held after this process ends.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(Error::directory_examine(support::share(support::SystemError::last()), folder));
  // The descriptor is wrapped before locking, so each early return below closes it.
  FolderLock lock(fd);
  int locked;
  // A signal can interrupt flock; the call is repeated until it succeeds or fails for another
  // reason.
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    // EWOULDBLOCK is what LOCK_NB gives when another open descriptor already holds the lock.
    if (errno == EWOULDBLOCK) return tl::unexpected(Error::folder_locked(folder));
    return tl::unexpected(Error::directory_examine(support::share(support::SystemError::last()), folder));
  }
  return lock;
}

// The moved-from lock gets -1, so its destructor closes nothing and the lock stays with the new
// owner.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace scree
