// The figures every Prometheus exporter gives of its own process (process_start_time_seconds,
// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_open_fds, process_max_fds), read from /proc as the official client libraries read
// them, so that the usual dashboards and alerts work on scree too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scree {

struct ProcessFigures {
  double start_time = 0;   // seconds since 1970
  double cpu_seconds = 0;  // user and system time
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;  // the soft limit
};

// This process's figures; nullopt when /proc cannot be read or does not read as expected.
std::optional<ProcessFigures> read_process_figures();

// The figures from the texts of /proc/<pid>/stat and /proc/stat, with the clock ticks and the
// page size they are counted in; nullopt for texts of another shape. The descriptor counts are
// left 0.
std::optional<ProcessFigures> parse_process_figures(const std::string& stat, const std::string& system_stat,
                                                    long ticks_per_second, long page_size);

}  // namespace scree
