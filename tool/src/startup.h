// Start-up of the tool after its command line: the logger, the signals, the configuration, the
// start-up checks, the metrics endpoint and the watch loop (or the one pass of --once).
#pragma once

#include <tl/expected.hpp>

#include "tool/src/cli.h"
#include "tool/src/error.h"
#include "tool/src/watch.h"

namespace scree {

// Installs the process-wide logger (debug when verbose, else information). LogInit when a
// logger is installed already; nothing can be logged about that.
tl::expected<void, Error> install_logger(bool verbose);

// The exit status of a configuration that cannot work as it stands (EX_CONFIG of sysexits.h):
// a service manager can tell it from a transient fault and stop restarting.
inline constexpr int kExitConfiguration = 78;

// Runs `load` with `pass`: takes over SIGTERM, SIGINT and SIGHUP (signals.h; before any thread
// starts), resolves the configuration, runs the local start-up checks, takes the watched
// folder's lock (folder_lock.h: FolderLocked when another scree holds it), runs the server's
// start-up checks (startup_checks.h), drops the tables of loads of this folder that a killed
// process left unfinished (load_history.h), starts the metrics endpoint when configured, tells
// the service manager it is ready, then runs the watch loop until a stop, or one pass with
// --once. The value is the exit status of a normal end, logged as one record: 0 after a stop;
// after --once 1 when a file failed, else 0. The error is the one that ended the run, for the
// caller to log. The logger must be installed.
tl::expected<int, Error> serve(const Param& param, const Pass& pass);

// The process's exit status after `error` ended it: kExitConfiguration for the configuration's
// errors (Error::is_configuration), else 1.
int exit_status(const Error& error);

}  // namespace scree
