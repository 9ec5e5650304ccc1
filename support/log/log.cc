#include "support/log/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "support/sync/mutex.h"

namespace support::log {
namespace {

// 0 while no logger is installed; otherwise the highest level that is written.
std::atomic<int> g_threshold{0};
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

}  // namespace

bool install(bool verbose) {
  int expected = 0;
  const int threshold = static_cast<int>(verbose ? Level::kDebug : Level::kInfo);
  return g_threshold.compare_exchange_strong(expected, threshold);
}

void reset_for_testing() { g_threshold = 0; }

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
  line += '\n';
  support::sync::MutexLock lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace support::log
