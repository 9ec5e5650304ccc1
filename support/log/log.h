// The process-wide logger.
//
// One logger serves the tool and the loader library's threads. It writes each record at or
// above its threshold to standard error as one line (more when the message holds line feeds):
//
//   [20240131_235959][scree::config][DEBUG] message
//
// with the local time (TZ, else the system's zone), the record's target (a module path) and the
// level name. The threshold is information, or debug when verbose; trace is never written.
// Until a logger is installed nothing is written.
//
// When standard error is the systemd journal (JOURNAL_STREAM names its device and inode), each
// line starts with the record's syslog priority, "<3>" for errors, "<4>" warnings, "<6>"
// information, "<7>" debug, so that the journal files it under that priority (journalctl -p
// err); the continuation lines of a multi-line record carry the same prefix.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace support::log {

enum class Level { kError = 1, kWarn, kInfo, kDebug, kTrace };

// Installs the process-wide logger. Returns false when one is already installed.
bool install(bool verbose);

// Whether a record of this level would be written. Cheap; callers use it to skip formatting.
bool enabled(Level level);

// Writes one record. Thread-safe: lines of different threads never mix.
void write(Level level, std::string_view target, std::string_view message);

// The line for a record, without the trailing line feed (exposed for tests).
std::string format_line(Level level, std::string_view target, std::string_view message);

// Whether `journal_stream` (JOURNAL_STREAM's value, "<device>:<inode>" in decimal) names the
// file open on `fd`; false for nullptr or a value that is not of that form.
bool is_journal_stream(const char* journal_stream, int fd);

// `text` (one or more lines) with the record's syslog priority prefix before each line, as
// written to the journal.
std::string with_priority(Level level, std::string_view text);

// For tests: uninstall, so that install can be tried again.
void reset_for_testing();

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kError, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kWarn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kInfo, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::kDebug, target, format, std::forward<Args>(args)...);
}

}  // namespace support::log
