#include "tool/src/metrics_text.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "tool/src/ignored_names.h"

namespace scree {
namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A label value: backslash, quote and line feed escaped.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

}  // namespace

std::string render_metrics(const LoadMetrics::Snapshot& state, std::optional<uint64_t> waiting, const BuildInfo& build) {
  std::string out;
  family(out, "scree_files_loaded_total", "counter", "Files loaded and attached to metric_archive.");
  out += fmt::format("scree_files_loaded_total {}\n", state.loaded);
  family(out, "scree_files_failed_total", "counter", "Files whose validation or load failed.");
  out += fmt::format("scree_files_failed_total {}\n", state.failed);
  family(out, "scree_files_skipped_total", "counter", "Files passed over because they had been loaded already.");
  out += fmt::format("scree_files_skipped_total {}\n", state.skipped);
  family(out, "scree_rows_loaded_total", "counter", "Rows in the partitions attached.");
  out += fmt::format("scree_rows_loaded_total {}\n", state.rows);
  family(out, "scree_bytes_loaded_total", "counter", "Bytes of the files loaded.");
  out += fmt::format("scree_bytes_loaded_total {}\n", state.bytes);

  family(out, "scree_retries_total", "counter",
         "Pauses before a pass was repeated because of a fault outside the files, by cause.");
  for (size_t i = 0; i < kRetryCauses.size(); ++i) {
    out += fmt::format("scree_retries_total{{cause=\"{}\"}} {}\n", retry_cause_label(kRetryCauses[i]),
                       state.retries[i]);
  }

  family(out, "scree_load_duration_seconds", "histogram",
         "Seconds from the start of a file's validation to its attachment, for loaded files.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LoadMetrics::kBuckets.size(); ++i) {
    cumulative += state.in_bucket[i];
    out += fmt::format("scree_load_duration_seconds_bucket{{le=\"{}\"}} {}\n", LoadMetrics::kBuckets[i], cumulative);
  }
  cumulative += state.in_bucket.back();
  out += fmt::format("scree_load_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  out += fmt::format("scree_load_duration_seconds_sum {}\n", state.seconds);
  out += fmt::format("scree_load_duration_seconds_count {}\n", cumulative);

  family(out, "scree_last_success_timestamp_seconds", "gauge",
         "When the last file was loaded (seconds since 1970); 0 before the first.");
  out += fmt::format("scree_last_success_timestamp_seconds {:.3f}\n", state.last_success.value_or(0));
  family(out, "scree_files_waiting", "gauge", "Regular files in the watched folder.");
  if (waiting) out += fmt::format("scree_files_waiting {}\n", *waiting);
  family(out, "scree_build_info", "gauge", "The running scree's version and source commit; always 1.");
  out += fmt::format("scree_build_info{{version=\"{}\",commit=\"{}\"}} 1\n", label_value(build.version),
                     label_value(build.commit));
  return out;
}

std::optional<uint64_t> count_waiting_files(const std::string& folder, const std::vector<std::string>& ignore_patterns) {
  if (folder.find('\0') != std::string::npos) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  bool failed = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    if (ignored_name(entry->d_name, ignore_patterns)) continue;
    if (entry->d_type == DT_REG) {
      ++count;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      const std::string path = folder + "/" + entry->d_name;
      if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) ++count;
    }
  }
  ::closedir(dir);
  if (failed) return std::nullopt;
  return count;
}

}  // namespace scree
