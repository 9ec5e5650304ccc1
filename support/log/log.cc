/*
 * A process-wide logger whose state is two atomics and one mutex. install sets the threshold once,
 * through a compare-exchange from 0, and records whether stderr is the journal. enabled compares a
 * level's number against the threshold; every level is at least 1, so nothing passes before
 * install. write builds the line with format_line, prefixes priorities when the journal flag is
 * set, then writes and flushes under the mutex.
 */
#include "support/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/sync/mutex.h"

namespace support::log {
namespace {

// 0 while no logger is installed; otherwise the highest level that is written.
std::atomic<int> g_threshold{0};
// Whether lines get the journal's priority prefix; decided once, at install.
std::atomic<bool> g_journal{false};
// One line at a time on stderr, so that the lines of threads never interleave.
support::sync::Mutex g_write_mutex;

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kError: return "ERROR";
    case Level::kWarn: return "WARN";
    case Level::kInfo: return "INFO";
    case Level::kDebug: return "DEBUG";
    case Level::kTrace: return "TRACE";
  }
  return "?";
}

// The syslog priority of a level (trace, never written, is debug too).
int priority(Level level) {
  switch (level) {
    case Level::kError: return 3;
    case Level::kWarn: return 4;
    case Level::kInfo: return 6;
    case Level::kDebug:
    case Level::kTrace: return 7;
  }
  return 7;
}

}  // namespace

bool install(bool verbose) {
  int expected = 0;
  const int threshold = static_cast<int>(verbose ? Level::kDebug : Level::kInfo);
  // Only the first caller moves the threshold off 0. A later call leaves both the threshold and
  // the journal flag untouched and returns false.
  if (!g_threshold.compare_exchange_strong(expected, threshold)) return false;
  g_journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
  return true;
}

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int consumed = 0;
  // %n stores how many characters were consumed, which refuses trailing text such as "5:7x". It
  // does not count toward sscanf's return value, hence the comparison with 2.
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
      journal_stream[consumed] != '\0') {
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<uintmax_t>(info.st_dev) == device && static_cast<uintmax_t>(info.st_ino) == inode;
}

std::string with_priority(Level level, std::string_view text) {
  const std::string prefix = fmt::format("<{}>", priority(level));
  std::string out;
  size_t begin = 0;
  for (;;) {
    // Every line gets its own prefix, including an empty one after a trailing line feed; at
    // information, "a\nb" becomes "<6>a\n<6>b".
    const size_t end = text.find('\n', begin);
    out += prefix;
    out.append(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

void reset_for_testing() {
  g_threshold = 0;
  g_journal = false;
}

// Trace is 5, above debug at 4, the highest threshold install sets, so trace never passes.
bool enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed); }

std::string format_line(Level level, std::string_view target, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);  // honours TZ
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("[{}][{}][{}] {}", stamp, target, level_name(level), message);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = format_line(level, target, message);
  // The prefix is applied before the final line feed is appended, so no empty prefixed line
  // follows it.
  if (g_journal.load(std::memory_order_relaxed)) line = with_priority(level, line);
  line += '\n';
  // The lock covers only the write and the flush; the formatting above runs outside it.
  support::sync::MutexLock lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace support::log
