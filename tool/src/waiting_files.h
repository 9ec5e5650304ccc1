// Why a file in the watched folder is not loaded yet, said once per file.
//
// A file a pass leaves in the folder (too young for max_rotation_age, or closed after writing
// and not settled yet) would otherwise wait without a word, and `--once` would load nothing and
// say nothing. Each such file is logged once at information level with its reason; the passes
// after that stay quiet about it until it has left the folder, is replaced by another file of
// the same name, or waits for another reason. Used on the main thread only.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

namespace scree {

enum class WaitReason { kTooYoung, kSettling };

class WaitingFiles {
 public:
  // The file at `path` (named `name` in the folder, `info` its lstat) waits for `reason`; logged
  // unless it was logged already for that reason. `max_rotation_age` (minutes) and
  // `settle_time` (milliseconds) are the settings the message names.
  void note(const std::string& path, const std::string& name, const struct stat& info, WaitReason reason,
            uint32_t max_rotation_age, uint32_t settle_time, int64_t age_seconds);
  // A scan of the whole folder is over: the files it did not note no longer wait, and are
  // logged again should they wait once more.
  void end_scan();

 private:
  struct Logged {
    ino_t inode = 0;
    WaitReason reason = WaitReason::kTooYoung;
    bool operator==(const Logged&) const = default;
  };
  std::map<std::string, Logged> logged_;
  std::map<std::string, Logged> noted_;  // in the scan under way
};

// The process's one instance.
WaitingFiles& waiting_files();

}  // namespace scree
