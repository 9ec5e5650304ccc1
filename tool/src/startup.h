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

// Resolves the configuration for `param` and runs the watch loop with `pass`. Returns only the
// error that ended it, for the caller to log; the logger must be installed.
Error serve(const Param& param, const Pass& pass);

}  // namespace scree
