// Start-up of the tool after its command line: the logger, the configuration and the watch
// loop, each failure returned as the one error that ends the process.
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

// Resolves the configuration for `param`, runs the local start-up checks, takes the watched
// folder's lock (folder_lock.h: FolderLocked when another scree holds it), runs the server's
// start-up checks (startup_checks.h), drops the tables of loads of this folder that a killed
// process left unfinished (load_history.h) and then runs the watch loop with `pass`. Returns only the error that ended it, for the caller to log; the
// logger must be installed.
Error serve(const Param& param, const Pass& pass);

// The process's exit status after `error` ended it: kExitConfiguration for the configuration's
// errors (Error::is_configuration), else 1.
int exit_status(const Error& error);

}  // namespace scree
