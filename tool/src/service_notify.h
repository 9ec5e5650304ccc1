// Messages to the service manager (systemd's sd_notify, for units of Type=notify): ready after
// the start-up checks, a status line after every file, reloading and stopping. Without a
// service manager (NOTIFY_SOCKET unset) every call does nothing.
#pragma once

#include <string>

#include "tool/src/load_metrics.h"

namespace scree::service_notify {

void ready(const std::string& status);
void reloading();
void stopping(const std::string& status);
void status(const std::string& status);

// "loaded 3 files, last a.csv at 2024-01-31 10:00:00", with ", 1 failed" and ", 2 skipped"
// when there were any, in local time; while loading is paused it starts with
// "paused: the server cannot be reached (attempt 2); ".
std::string status_line(const LoadMetrics::Snapshot& state);

}  // namespace scree::service_notify
