// The directory watch loop: a first pass over the watched directory, then one pass for every
// batch of files that were closed after writing there or moved in, until a stop is requested.
//
// IN_CLOSE_WRITE and IN_MOVED_TO are watched: a producer may write a file in place or write it
// elsewhere and rename it in. A file renamed in is named to the next pass at once; one closed
// after writing only once it has been left unchanged for settle_time (settle.h), while other
// files and requests go on. A file created without being written, or changed in a subfolder,
// produces no event; nor does a file the pass found too young. For those, a pass without names
// runs every rescan_interval seconds without an event, and its directory scan loads what is
// old enough. Events the kernel queues while a pass runs are read by the next iteration, so
// passes never overlap.
//
// A pass that cannot reach the server (ServerUnreachable) or that met another fault outside
// the files (RetryLater: a full disk, a server short of resources, a file that cannot be moved)
// leaves its files in the folder; it runs again with the same names after a pause that grows
// from 1 s to a minute, each attempt logged with its cause and counted in the metrics
// (scree_retries_total), until it gets through. Requests are answered during the pause.
//
// The process holds the watched directory open for its lock (folder_lock.h), and an open
// directory that is removed sends no inotify event until it is closed. So while it waits the
// loop looks at the directory's path every second, and ends as a pass would if the directory
// is gone or another one has taken its name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/settle.h"

namespace scree {

// Where loaded and failed files go: `scree_swap` and `scree_error` inside the watched
// directory (relative to the working directory when it is; the bare names when it is empty).
// Nothing is created here.
struct DestinationFolders {
  std::filesystem::path swap;
  std::filesystem::path error;
};
DestinationFolders destination_folders(const std::string& csv_directory);

// One pass: the configuration, the file names the events carried (raw bytes, relative to
// csv_directory, in event order, repeats kept), the swap folder and the error folder.
// `run` of pass.h in the tool; tests put their own in its place.
using Pass = std::function<tl::expected<void, Error>(config::Config&, const std::vector<std::string>& names,
                                                     const std::filesystem::path& swap_folder,
                                                     const std::filesystem::path& error_folder)>;

// An inotify instance with one IN_CLOSE_WRITE | IN_MOVED_TO watch on a directory.
class DirectoryWatch {
 public:
  // Size of the one event buffer; a read takes at most this many bytes of events.
  static constexpr size_t kBufferSize = 65535;

  // WatchInit when the instance cannot be created; WatchAdd when the kernel refuses the
  // directory (missing, not a directory, a path with a NUL byte, ...).
  static tl::expected<DirectoryWatch, Error> open(const std::string& directory);

  DirectoryWatch(DirectoryWatch&& other) noexcept;
  DirectoryWatch& operator=(DirectoryWatch&& other) noexcept;
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;
  ~DirectoryWatch();

  // Blocks until at least one event has arrived, then returns the events of one read that
  // carry a name, in order, each with its kind. Events without a name (about the directory
  // itself, a queue overflow) add nothing, so the list may be empty. A failed read, or one that
  // returns no bytes, is WatchRead.
  tl::expected<std::vector<WatchEvent>, Error> read_events();
  // The same, the names alone.
  tl::expected<std::vector<std::string>, Error> read_names();

  // The inotify descriptor, for a wait on it together with others.
  int fd() const { return fd_; }

 private:
  explicit DirectoryWatch(int fd);

  int fd_ = -1;
  std::vector<char> buffer_;  // zero-filled once, reused by every read
};

// What the loop is asked from outside (the service's signals), looked at between passes and
// whenever wake_fd() becomes readable while the loop waits for events. The default asks for
// nothing.
class LoopControl {
 public:
  enum class Turn {
    kNothing,    // no request was pending
    kReloaded,   // a reload was handled (whether or not the new configuration was taken)
    kNewFolder,  // a reload changed csv_directory and replaced the watch with one on it
    kStop,       // the loop is to end
  };

  virtual ~LoopControl() = default;
  // Readable while a request waits; -1 for none.
  virtual int wake_fd() const { return -1; }
  // Handles the pending requests. A reload may replace `config` and, with a new folder, `watch`
  // (which is empty before the first pass has ended).
  virtual Turn between_passes(config::Config& /*config*/, std::optional<DirectoryWatch>& /*watch*/) {
    return Turn::kNothing;
  }
};

// The loop: a first pass with no names, then the watch on config.csv_directory and a pass
// whenever names have become due (moved in, or settled: SettlingFiles) or a read of events
// named none, or per rescan (with the names due by then, often none), until `control` asks for
// a stop (the value). A pass failing with ServerUnreachable or RetryLater runs again after a
// pause, whichever pass it was. A pass that a request may have
// ended early (kReloaded) runs again with the same names: files it loaded have left the folder.
// After a change of folder the next pass has no names, like a first one. Otherwise ends with
// the error that ended it: a pass's error, or WatchInit, WatchAdd or WatchRead.
tl::expected<void, Error> watch_and_run(config::Config& config, const Pass& pass, LoopControl& control);

}  // namespace scree
