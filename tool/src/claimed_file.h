// A file of the watched folder claimed for its load: opened once, by its name in the folder,
// without following a symbolic link, and read through that one descriptor by the validation
// pass and the load. Whatever is renamed over the name afterwards is another file, with a load
// of its own; the descriptor still reads the claimed one.
//
// The claim remembers what fstat showed when it was made (device, inode, size, modification
// time), so that a load can tell, before it commits, that the file at the path is still the one
// it read and that nobody wrote to it meanwhile (still_claimed()).
#pragma once

#include <sys/stat.h>

#include <filesystem>

#include <tl/expected.hpp>

#include "tool/src/error.h"

namespace scree {

class ClaimedFile {
 public:
  // Why claim() did not open a file to read.
  struct Refused {
    enum class Why {
      kNotAFile,   // a symbolic link, a directory, a FIFO, a device, a socket: passed over
      kGone,       // nothing there: the name was moved or removed meanwhile
      kUnopenable  // a regular file that cannot be opened (permissions, descriptors)
    };
    Why why;
    int system_error = 0;  // kUnopenable: the errno
  };

  // Opens the file at `path` (O_NOFOLLOW, and O_NONBLOCK so that a FIFO cannot hold the pass
  // waiting for a writer) when it is a regular file; nothing is read.
  static tl::expected<ClaimedFile, Refused> claim(const std::filesystem::path& path);

  ClaimedFile(ClaimedFile&& other) noexcept;
  ClaimedFile& operator=(ClaimedFile&& other) noexcept;
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;
  ~ClaimedFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // What fstat showed at the claim.
  const struct stat& seen() const { return seen_; }

  // Ok while the path still names the claimed file (lstat: the same device and inode) and the
  // file has the size and modification time it had when claimed; FileChanged otherwise.
  tl::expected<void, Error> still_claimed() const;

 private:
  ClaimedFile(int fd, std::filesystem::path path, const struct stat& seen);

  int fd_;
  std::filesystem::path path_;
  struct stat seen_;
};

// Whether `path` names the file with `seen`'s device and inode (lstat: a link there is not it).
bool same_file_at(const std::filesystem::path& path, const struct stat& seen);

}  // namespace scree
