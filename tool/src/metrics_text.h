// The metrics endpoint's page: the Prometheus text exposition format (version 0.0.4), which
// `promtool check metrics` accepts: every family with HELP and TYPE lines, counters ending in
// _total, units in the names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/src/load_metrics.h"
#include "tool/src/process_figures.h"

namespace scree {

// The Content-Type the page is served with.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct BuildInfo {
  std::string version;
  std::string commit;
};

// The regular files directly in a folder, as the page counts them.
struct FolderFiles {
  uint64_t count = 0;
  // When the least recently modified of them was last modified (seconds since 1970).
  std::optional<double> oldest_modified;
};

// What one page shows. A figure that could not be read (a folder that cannot be listed, /proc
// unreadable) is nullopt and leaves its family without a sample.
struct PageInputs {
  LoadMetrics::Snapshot state;
  std::optional<FolderFiles> waiting;   // the watched folder's files that a pass would load
  std::optional<uint64_t> error_files;  // the regular files in scree_error
  std::optional<ProcessFigures> process;
  double now = 0;  // seconds since 1970, for the age of the oldest waiting file
  BuildInfo build;
};

std::string render_metrics(const PageInputs& inputs);

// The regular files directly in `folder` that a pass would load: subfolders, links and the like
// are not counted, nor names that `ignore_patterns` ignores (ignored_names.h). nullopt when the
// folder cannot be listed.
std::optional<FolderFiles> count_folder_files(const std::string& folder,
                                              const std::vector<std::string>& ignore_patterns);

}  // namespace scree
