/*
 * Reads this process's start time, CPU time, memory sizes and descriptor counts from /proc and the
 * resource limits. read_process_figures reads the texts of /proc/self/stat and /proc/stat and
 * passes them, with the clock tick rate and page size, to parse_process_figures. It then adds the
 * open descriptor count from /proc/self/fd and the soft RLIMIT_NOFILE. Any step that fails, or
 * text of an unexpected shape, makes the whole result nullopt, so figures are never returned half
 * filled. Parsing works on texts passed in, apart from the reading.
 */
#include "tool/src/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace scree {
namespace {

// The whole file as one string; nullopt when it cannot be opened or a read error sets badbit,
// while reaching end of file counts as success.
std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Plain decimal digits only, with no sign, spaces or empty text, so a missing field never reads as
// 0; more than 20 digits cannot fit in 64 bits and are refused. Example: "4096" gives 4096.
std::optional<uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The descriptors open in this process, without the one that lists them.
std::optional<uint64_t> count_open_fds() {
  // The directory stream holds a descriptor of its own while it is read, and that descriptor is
  // listed too.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..": descriptor entries are numbers.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // Takes off the directory's own descriptor; the guard keeps a count of 0 from wrapping below
  // zero.
  return count == 0 ? 0 : count - 1;
}

}  // namespace

std::optional<ProcessFigures> parse_process_figures(const std::string& stat, const std::string& system_stat,
                                                    long ticks_per_second, long page_size) {
  // sysconf returns -1 on failure; a tick rate of 0 would divide by zero below.
  if (ticks_per_second <= 0 || page_size <= 0) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold spaces and parentheses itself:
  // the fields after it start after the last ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields;  // fields[0] is field 3 of proc(5), the state
  // Example: "42 (a) b) S 1 ..." finds the ')' after b, so rest is " S 1 ..." and fields[0] is
  // "S".
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Splits on spaces and the trailing line feed; runs of separators give no empty fields.
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // rss is fields[21], so fewer than 22 fields is text of another shape.
  if (fields.size() < 22) return std::nullopt;
  // Each index is the proc field number less 3.
  const auto utime = number(fields[11]);      // field 14
  const auto stime = number(fields[12]);      // field 15
  const auto starttime = number(fields[19]);  // field 22: ticks after boot
  const auto vsize = number(fields[20]);      // field 23: bytes
  const auto rss = number(fields[21]);        // field 24: pages
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;

  std::optional<uint64_t> boot_time;
  std::istringstream lines(system_stat);
  for (std::string line; std::getline(lines, line);) {
    // btime is the boot time in whole seconds since 1970.
    if (line.rfind("btime ", 0) == 0) boot_time = number(std::string_view(line).substr(6));
  }
  if (!boot_time) return std::nullopt;

  const double ticks = static_cast<double>(ticks_per_second);
  ProcessFigures figures;
  // Start ticks after boot turned into seconds and added to the boot time: btime 1000 and
  // starttime 250 at 100 ticks per second give 1002.5.
  figures.start_time = static_cast<double>(*boot_time) + static_cast<double>(*starttime) / ticks;
  // Example: 300 user and 200 system ticks at 100 per second give 5 seconds.
  figures.cpu_seconds = static_cast<double>(*utime + *stime) / ticks;
  figures.virtual_bytes = *vsize;
  // rss counts pages: 100 pages of 4096 bytes give 409600 bytes.
  figures.resident_bytes = *rss * static_cast<uint64_t>(page_size);
  return figures;
}

std::optional<ProcessFigures> read_process_figures() {
  const auto stat = read_text("/proc/self/stat");
  const auto system_stat = read_text("/proc/stat");
  if (!stat || !system_stat) return std::nullopt;
  // The live tick rate and page size; a -1 from a failed sysconf is refused by the parser.
  auto figures = parse_process_figures(*stat, *system_stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE));
  if (!figures) return std::nullopt;
  const auto open = count_open_fds();
  if (!open) return std::nullopt;
  figures->open_fds = *open;
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // An unlimited soft limit is given as the largest 64-bit value.
  figures->max_fds = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
  return figures;
}

}  // namespace scree
