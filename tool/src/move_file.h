// Moving a file into scree_swap or scree_error without ever replacing a file there: the file
// in the folder may be the only copy of a file that was never loaded.
#pragma once

#include <sys/stat.h>

#include <limits.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tool/src/error.h"

namespace scree {

// Where a moved file went, and the error of a folder sync that failed after the move (the
// file is moved; only the move's durability is in doubt).
struct Moved {
  std::filesystem::path target;
  std::optional<Error> unsynced;
};

// The file a move is meant for: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  static FileIdentity of(const struct stat& info) { return FileIdentity{info.st_dev, info.st_ino}; }
};

// Moves the file at `path` into `folder`, creating the folder with its parents when missing
// (mode 0777 before the umask). The file keeps its name when that is free, else it gets the
// first free `name.1`, `name.2`, ... (suffixed_name) The rename never replaces: renameat2 with
// RENAME_NOREPLACE, or where the file system does not offer that, link and unlink. After the
// rename both folders are synced, so that a crash cannot bring the file back or lose it.
// SwapDirectoryCreate when the folder cannot be made, SwapFile (with the system's cause and the
// file name) when the file cannot be moved; the file then stays where it was. With `expected`,
// a path that names another file (lstat: another device or inode, a link, nothing) is not
// moved: FileChanged. A file renamed over a loaded one is another file, not yet loaded.
tl::expected<Moved, Error> move_without_replacing(const std::filesystem::path& path,
                                                  const std::filesystem::path& folder,
                                                  std::optional<FileIdentity> expected = std::nullopt);

// The name a file called `name` gets with suffix `suffix` in a folder where `name` is taken:
// `name.N`. A name too long for that in `limit` bytes (a file name's limit, NAME_MAX) is
// shortened first: its extension (".csv") is kept and the part before it is cut, never inside a
// UTF-8 sequence, so the suffixed name fits and still tells the files apart.
std::string suffixed_name(std::string_view name, int suffix, size_t limit = NAME_MAX);

}  // namespace scree
