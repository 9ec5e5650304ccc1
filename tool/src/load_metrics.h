// What the tool has done since it started, counted for the metrics endpoint, the service
// manager's status line and the summary of `load --once`: files loaded, failed and skipped,
// rows and bytes loaded, how long loads took, the last successful load, the pauses a fault
// outside the files imposed (by cause) and whether loading is paused now, failed moves, the
// outcome of the last reload and the loaded files retention deleted.
//
// The per-file procedure reports each file's outcome with one call; the endpoint's thread
// reads snapshots. One process-wide instance (load_metrics()) serves the tool; tests make
// their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/sync/mutex.h"
#include "tool/src/failure_class.h"

namespace scree {

class LoadMetrics {
 public:
  // Upper bounds (seconds) of the load-time histogram's buckets; +Inf follows. From small
  // files (a tenth of a second) to the largest ones (an hour).
  static constexpr std::array<double, 10> kBuckets = {0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 120, 3600};

  struct Snapshot {
    uint64_t loaded = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;
    uint64_t rows = 0;
    uint64_t bytes = 0;
    // Loads per bucket, not cumulative: in_bucket[i] counts loads above kBuckets[i-1] up to
    // kBuckets[i]; the last element counts loads above the last bound.
    std::array<uint64_t, kBuckets.size() + 1> in_bucket{};
    double seconds = 0;  // the sum of all load times
    // The last successful load: when it ended (seconds since 1970) and the file's name.
    std::optional<double> last_success;
    std::string last_file;
    // Pauses before a repeated pass, per cause, in the order of kRetryCauses.
    std::array<uint64_t, kRetryCauses.size()> retries{};
    // While loading is paused: the cause of the latest pause and how many passes in a row
    // failed. nullopt while loading goes on.
    std::optional<RetryCause> paused;
    uint64_t pause_attempts = 0;
    // Moves into scree_swap or scree_error that failed, leaving the file in the folder.
    uint64_t moves_failed = 0;
    // Whether the last reload replaced the configuration (true before any), and when the
    // configuration in use was read (seconds since 1970; 0 until set).
    bool reload_successful = true;
    double config_read_at = 0;
    // Files retention deleted from scree_swap, and their bytes.
    uint64_t swap_deleted = 0;
    uint64_t swap_deleted_bytes = 0;
  };

  // A file was loaded and attached: its name (without folders), the rows attached, its size
  // and the seconds from the start of its validation to its attachment.
  void loaded(const std::string& name, uint64_t rows, uint64_t bytes, double seconds);
  // A file failed (validation or load); it went to the error folder or stayed where it was.
  void failed();
  // A file was passed over because it had been loaded already.
  void skipped();
  // The loop paused before repeating a pass, for `cause`: the `attempts`th pass in a row
  // that failed. Loading counts as paused until resumed().
  void paused(RetryCause cause, uint64_t attempts);
  // A pass went through after pauses.
  void resumed();
  // A move into scree_swap or scree_error failed; the file stayed.
  void move_failed();
  // A configuration was read and put in use (at start-up or by a reload).
  void config_read();
  // A reload failed: the configuration in use stays.
  void reload_failed();
  // Retention deleted `files` files of `bytes` bytes in all from scree_swap.
  void swap_files_deleted(uint64_t files, uint64_t bytes);

  Snapshot snapshot() const;

  // Called after every outcome with the new state, on the thread that reported it (the main
  // thread). For the service manager's status line.
  void on_change(std::function<void(const Snapshot&)> listener);

 private:
  // Applies `change` to the state under the lock, then calls the listener without it.
  template <class Change>
  void update(Change change) EXCLUDES(mutex_);

  mutable support::sync::Mutex mutex_;
  Snapshot state_ GUARDED_BY(mutex_);
  std::function<void(const Snapshot&)> listener_ GUARDED_BY(mutex_);
};

// The process-wide instance.
LoadMetrics& load_metrics();

}  // namespace scree
