// `scree check`: the per-file procedure's checks that need no server, for files before they are
// dropped into the watched folder, or for a changed configuration before it is reloaded.
//
// A file passes when the validation pass finds no fault and its first data record yields an
// instance identifier, the two checks a load makes before it writes anything. Each passing file
// is named on the standard output ("PATH: valid"); faults are logged on the standard error.
// Neither the data directory nor a connection is needed.
//
// Without files, the set-up is checked instead: both configurations, the watched folder, the
// server connection and every start-up check a load makes, with nothing written (no lock, no
// table dropped, no folder made). On success one line goes to the standard output; a failure is
// logged as a load logs it ("Terminating with error:").
#pragma once

#include <ostream>

#include "tool/src/cli.h"

namespace scree {

// Checks every file of `param` in order (a failure does not stop the others). Returns the exit
// status: 0 when all passed, 1 when any failed, kExitConfiguration (78) when the configuration
// cannot be read. The logger must be installed.
int check_files(const CheckParam& param, std::ostream& out);

// The check without files. Returns 0 when a load could start, kExitConfiguration when the
// configuration or the set-up must be changed first (as a load's start would end), else 1 (a
// server that cannot be reached). The logger must be installed.
int check_setup(const CheckParam& param, std::ostream& out);

}  // namespace scree
