/*
 * Renders the Prometheus text page from a PageInputs snapshot and counts the files in a folder for
 * it. render_metrics writes each family's HELP and TYPE lines followed by its samples, in a fixed
 * order: file counters, retries by cause, pause and move figures, the load-duration histogram,
 * folder gauges, reload state, build info and, when given, the process families. The folder
 * figures are optional: when a folder could not be read, the family's header is still written but
 * with no sample. count_folder_files supplies those figures in one pass over the directory.
 */
#include "tool/src/metrics_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "tool/src/ignored_names.h"

namespace scree {
namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  // e.g. name scree_paused, type gauge gives "# HELP scree_paused ..." followed by "# TYPE
  // scree_paused gauge".
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A label value: backslash, quote and line feed escaped.
std::string label_value(std::string_view text) {
  // Escapes as the text format requires, so a"b becomes a\"b and a line feed becomes \n.
  std::string out;
  for (const char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void process_families(std::string& out, const ProcessFigures& process) {
  family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  // Seconds with two decimals, as the other process_ families that exporters commonly write.
  out += fmt::format("process_start_time_seconds {:.2f}\n", process.start_time);
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out += fmt::format("process_cpu_seconds_total {:.2f}\n", process.cpu_seconds);
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += fmt::format("process_resident_memory_bytes {}\n", process.resident_bytes);
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out += fmt::format("process_virtual_memory_bytes {}\n", process.virtual_bytes);
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += fmt::format("process_open_fds {}\n", process.open_fds);
  family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out += fmt::format("process_max_fds {}\n", process.max_fds);
}

}  // namespace

std::string render_metrics(const PageInputs& inputs) {
  const LoadMetrics::Snapshot& state = inputs.state;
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
  // Samples pair by index: state.retries[i] counts the cause kRetryCauses[i].
  for (size_t i = 0; i < kRetryCauses.size(); ++i) {
    out +=
        fmt::format("scree_retries_total{{cause=\"{}\"}} {}\n", retry_cause_label(kRetryCauses[i]), state.retries[i]);
  }

  family(out, "scree_paused", "gauge",
         "1 while loading is paused by a fault outside the files (see scree_retries_total), else 0.");
  out += fmt::format("scree_paused {}\n", state.paused ? 1 : 0);
  family(out, "scree_moves_failed_total", "counter",
         "Moves into scree_swap or scree_error that failed; the file stayed in the watched folder.");
  out += fmt::format("scree_moves_failed_total {}\n", state.moves_failed);
  family(out, "scree_swap_files_deleted_total", "counter", "Loaded files that swap_retention deleted from scree_swap.");
  out += fmt::format("scree_swap_files_deleted_total {}\n", state.swap_deleted);
  family(out, "scree_swap_bytes_deleted_total", "counter", "Bytes of the files swap_retention deleted.");
  out += fmt::format("scree_swap_bytes_deleted_total {}\n", state.swap_deleted_bytes);

  family(out, "scree_load_duration_seconds", "histogram",
         "Seconds from the start of a file's validation to its attachment, for loaded files.");
  // in_bucket holds per-bucket counts while the format wants running totals; its last entry, above
  // the largest bound, is added only for +Inf. E.g. bounds {1,5} with counts {2,3,1} give le=1 2,
  // le=5 5, +Inf 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < LoadMetrics::kBuckets.size(); ++i) {
    cumulative += state.in_bucket[i];
    out += fmt::format("scree_load_duration_seconds_bucket{{le=\"{}\"}} {}\n", LoadMetrics::kBuckets[i], cumulative);
  }
  cumulative += state.in_bucket.back();
  out += fmt::format("scree_load_duration_seconds_bucket{{le=\"+Inf\"}} {}\n", cumulative);
  out += fmt::format("scree_load_duration_seconds_sum {}\n", state.seconds);
  // The count must equal the +Inf bucket.
  out += fmt::format("scree_load_duration_seconds_count {}\n", cumulative);

  family(out, "scree_last_success_timestamp_seconds", "gauge",
         "When the last file was loaded (seconds since 1970); 0 before the first.");
  // 0 stands for no success yet.
  out += fmt::format("scree_last_success_timestamp_seconds {:.3f}\n", state.last_success.value_or(0));
  family(out, "scree_files_waiting", "gauge", "Regular files in the watched folder.");
  // Without folder figures the family has its header but no sample, so no false 0 is reported.
  if (inputs.waiting) out += fmt::format("scree_files_waiting {}\n", inputs.waiting->count);
  family(out, "scree_oldest_waiting_file_age_seconds", "gauge",
         "Seconds since the least recently modified file in the watched folder was modified; 0 without files.");
  if (inputs.waiting) {
    // Clamped at 0 for a modification time in the future; with no files the age is 0.
    const double age =
        inputs.waiting->oldest_modified ? std::max(0.0, inputs.now - *inputs.waiting->oldest_modified) : 0;
    out += fmt::format("scree_oldest_waiting_file_age_seconds {:.3f}\n", age);
  }
  family(out, "scree_error_folder_files", "gauge", "Regular files in scree_error: files that failed, kept for a look.");
  // Written only when the error folder could be counted.
  if (inputs.error_files) out += fmt::format("scree_error_folder_files {}\n", *inputs.error_files);
  family(out, "scree_config_last_reload_successful", "gauge",
         "1 when the last reload put the configuration in use (or none was asked for), 0 when it failed.");
  out += fmt::format("scree_config_last_reload_successful {}\n", state.reload_successful ? 1 : 0);
  family(out, "scree_config_last_reload_success_timestamp_seconds", "gauge",
         "When the configuration in use was read (seconds since 1970).");
  out += fmt::format("scree_config_last_reload_success_timestamp_seconds {:.3f}\n", state.config_read_at);
  family(out, "scree_build_info", "gauge", "The running scree's version and source commit; always 1.");
  // Both labels are escaped, since version and commit are arbitrary text.
  out += fmt::format("scree_build_info{{version=\"{}\",commit=\"{}\"}} 1\n", label_value(inputs.build.version),
                     label_value(inputs.build.commit));
  if (inputs.process) process_families(out, *inputs.process);
  return out;
}

std::optional<FolderFiles> count_folder_files(const std::string& folder,
                                              const std::vector<std::string>& ignore_patterns) {
  // A NUL would cut the path short in c_str, so such a folder counts as unreadable.
  if (folder.find('\0') != std::string::npos) return std::nullopt;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  FolderFiles files;
  bool failed = false;
  for (;;) {
    // Reset so that the null readdir returns at the end of the directory can be told from a read
    // error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      failed = errno != 0;
      break;
    }
    if (ignored_name(entry->d_name, ignore_patterns)) continue;
    // DT_UNKNOWN comes from file systems that leave d_type unfilled; fstatat then decides.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // The age needs the file's own times; a file gone meanwhile is not counted.
    struct stat info;
    // With AT_SYMLINK_NOFOLLOW a symbolic link is not counted, even one pointing at a regular
    // file.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    ++files.count;
    // Seconds with the nanosecond part; the oldest file is the one with the smallest modification
    // time.
    const double modified = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    if (!files.oldest_modified || modified < *files.oldest_modified) files.oldest_modified = modified;
  }
  ::closedir(dir);
  // A read error discards the partial count instead of reporting it.
  if (failed) return std::nullopt;
  return files;
}

}  // namespace scree
