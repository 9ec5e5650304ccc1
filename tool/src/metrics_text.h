// The metrics endpoint's page: the Prometheus text exposition format (version 0.0.4), which
// `promtool check metrics` accepts: every family with HELP and TYPE lines, counters ending in
// _total, units in the names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tool/src/load_metrics.h"

namespace scree {

// The Content-Type the page is served with.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct BuildInfo {
  std::string version;
  std::string commit;
};

// The page for `state`. `waiting` is the number of files in the watched folder; nullopt when
// the folder cannot be read, which leaves the family without a sample.
std::string render_metrics(const LoadMetrics::Snapshot& state, std::optional<uint64_t> waiting, const BuildInfo& build);

// The regular files directly in `folder` that a pass would load: subfolders, links and the like
// are not counted, nor names that `ignore_patterns` ignores (ignored_names.h). nullopt when the
// folder cannot be listed.
std::optional<uint64_t> count_waiting_files(const std::string& folder, const std::vector<std::string>& ignore_patterns);

}  // namespace scree
