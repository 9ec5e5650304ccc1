// Which start-up failures are the set-up's: faults that an operator must fix before scree can
// run (the service manager should stop restarting it), as opposed to a server that is down or
// busy for a while, which a restart gets past.
#pragma once

#include "tool/src/error.h"

namespace scree {

// Whether `error`, met while scree claimed its folder and checked its server, is the set-up's:
// the watched folder missing or not a folder (DirectoryExamine for ENOENT, ENOTDIR, EACCES,
// ELOOP); a login the server refused (DbConnect: a failed authentication, no pg_hba.conf entry,
// a missing role or database, no CONNECT privilege, no password to send); a statement refused
// for a missing privilege, database, role, table or function (MarlExecution with SQLSTATE
// 42501, 3D000, 28000, 28P01, 42P01, 42883). A server that cannot be reached is not.
bool is_setup_fault(const Error& error);

// `error`, marked Error::as_setup_fault() when is_setup_fault() holds.
Error classify_startup_failure(Error error);

}  // namespace scree
