// Retention of loaded files: with swap_retention set, the files in scree_swap that were moved
// there more than that many days ago are deleted, so that the folder does not grow for as long
// as scree runs. A file's age is taken from its status-change time, which its move into the
// folder sets (its modification time is the producer's, and may be far older than the load).
//
// Only regular files directly in the folder go: links, folders and whatever lies below them
// are left alone, and nothing outside scree_swap is ever looked at.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace scree {

struct SweepOutcome {
  uint64_t deleted = 0;
  uint64_t bytes = 0;
  // "unable to delete \"...\": <reason>" for the first file that could not be deleted (the
  // sweep stops there), or what kept the folder from being listed.
  std::optional<std::string> failure;
};

// Deletes the regular files directly in `folder` whose status changed more than `days` days
// before `now` (0 days: every file moved in before `now`). A folder that does not exist yet
// holds nothing to delete.
SweepOutcome sweep_folder(const std::filesystem::path& folder, uint32_t days, const struct timespec& now);

// The sweeps of a running scree: at most one per kInterval (a large folder is not listed at
// every pass), the first at the first pass. Each sweep that deletes something is logged and
// counted in load_metrics(); a failure is logged as a warning and tried again at the next sweep.
class SwapRetention {
 public:
  static constexpr std::chrono::minutes kInterval{10};

  // Sweeps `folder` when `days` is set and the last sweep was kInterval ago or longer.
  void maybe_sweep(const std::filesystem::path& folder, std::optional<uint32_t> days);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The process-wide instance the passes use.
SwapRetention& swap_retention();

}  // namespace scree
