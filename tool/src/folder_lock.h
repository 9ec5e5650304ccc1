// One scree per watched folder. Two processes on one folder would both load every file (each
// into a table of its own) and race to move it; the lock makes the second refuse to start.
//
// The lock is flock(2) on the folder itself, held for the life of the process: the kernel
// releases it when the process ends, however it ends, so a killed scree never leaves a stale
// lock behind, and nothing is written into the folder for it.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "tool/src/error.h"

namespace scree {

class FolderLock {
 public:
  // Takes the folder's lock without waiting. FolderLocked when another process holds it;
  // DirectoryExamine (with the system's cause) when the folder cannot be opened or locked.
  static tl::expected<FolderLock, Error> take(const std::string& folder);

  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();  // releases the lock

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace scree
