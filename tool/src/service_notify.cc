/*
 * Sends notifications to the service manager through sd_notify, one message per call, made of
 * KEY=VALUE assignments separated by line feeds. Status texts pass through one_line, so they stay
 * inside their STATUS assignment. status_line builds the human-readable status from a load-metrics
 * snapshot.
 */
#include "tool/src/service_notify.h"

#include <time.h>

#include <cstdint>

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

namespace scree::service_notify {
namespace {

// A line feed would start another assignment.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The 0 keeps NOTIFY_SOCKET in the environment for later calls; the result is not checked.
void send(const std::string& message) { ::sd_notify(0, message.c_str()); }

}  // namespace

void ready(const std::string& status) { send("READY=1\nSTATUS=" + one_line(status)); }

void reloading() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The monotonic clock in microseconds: 2 s and 500000 ns give 2000500. The manager reads
  // MONOTONIC_USEC alongside RELOADING=1.
  const uint64_t micros = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}\nSTATUS=reloading the configuration", micros));
}

void stopping(const std::string& status) { send("STOPPING=1\nSTATUS=" + one_line(status)); }

void status(const std::string& status) { send("STATUS=" + one_line(status)); }

std::string status_line(const LoadMetrics::Snapshot& state) {
  std::string line;
  if (state.paused) {
    line = fmt::format("paused: {} (attempt {}); ", retry_cause_text(*state.paused), state.pause_attempts);
  }
  // "1 file", but "0 files" and "2 files".
  line += fmt::format("loaded {} file{}", state.loaded, state.loaded == 1 ? "" : "s");
  if (state.failed != 0) line += fmt::format(", {} failed", state.failed);
  if (state.skipped != 0) line += fmt::format(", {} skipped", state.skipped);
  if (state.last_success) {
    const time_t when = static_cast<time_t>(*state.last_success);
    struct tm local;
    // Stays empty when localtime_r fails, so the line then ends in "at ".
    char text[32] = "";
    // The 19 characters of this format fit in 32 bytes with the terminating null.
    if (::localtime_r(&when, &local) != nullptr) ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    line += fmt::format(", last {} at {}", state.last_file, text);
  }
  return line;
}

}  // namespace scree::service_notify
