// Files whose fate is decided but that could not be moved out of the folder: loaded (or found
// loaded already) for scree_swap, or faulty for scree_error. Reading and hashing such a file again
// on every pass would cost the whole file each time and log the same failure again and again;
// instead the move alone is retried, after the pause that a failed move imposes on the pass
// (watch.h), as long as the file is still the one that was judged (same device, inode, size and
// modification time). One that changed meanwhile is forgotten and judged again like a new one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include <tl/expected.hpp>

#include "tool/src/error.h"

namespace scree {

class UnmovedFiles {
 public:
  // The file at `path`, as `seen` describes it when it was judged, is to go into `folder`;
  // `faulty` says which of the two folders that is, for the log. Replaces an entry for the path.
  void remember(const std::filesystem::path& path, const struct stat& seen, const std::filesystem::path& folder,
                bool faulty);

  // Moves every remembered file that is still the one judged; forgets those moved and those
  // changed or gone. On the first move that fails again, ends with RetryLater (the cause from
  // the system error: failure_class.h, kMove for others), keeping that file and the ones after it.
  tl::expected<void, Error> retry();

  // Forgets every file: another folder is watched now. A forgotten file stays where it is and is
  // judged again (its content found attached, if it was) when its folder is watched again.
  void clear();

  bool empty() const;

 private:
  struct Entry {
    std::filesystem::path path;
    struct stat seen;
    std::filesystem::path folder;
    bool faulty;
  };
  std::vector<Entry> entries_;
};

// Whether two looks at a file show the same file with the same content as far as the file
// system tells: device, inode, size and modification time.
bool same_file(const struct stat& a, const struct stat& b);

// The error for a move into `folder` that failed with `error`: RetryLater with the system
// error's cause, kMove when it has none that failure_class.h knows.
Error move_failed(Error error);

// The process-wide instance, used by the passes of the main thread.
UnmovedFiles& unmoved_files();

}  // namespace scree
