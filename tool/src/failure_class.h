// Whose fault a failed load is: the file's own (its content, or the table made from it), which
// sends it to scree_error, or one outside it (the server down or short of resources, a full or
// read-only disk, a refused permission), which a later attempt may not meet: the file then
// stays in the folder and the pass pauses and tries again. A sound file must never be filed
// away as faulty because the machine around it failed, so each failure after a file's
// validation is judged here, in one place.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "support/errors/error.h"

namespace scree {

// Why a load is to be tried again later.
enum class RetryCause {
  kConnection,       // the connection failed or broke (SQLSTATE class 08, or lost)
  kServerResources,  // the server is short of disk, memory or connections (class 53)
  kServerShutdown,   // the server is shutting down, restarting or crashed (57P01 to 57P05)
  kConflict,         // a serialization failure, a deadlock or a lock not granted (40001, 40P01, 55P03)
  kServerUnknown,    // the statement failed without a SQLSTATE
  kNoSpace,          // ENOSPC, EDQUOT
  kReadOnly,         // EROFS
  kPermission,       // EACCES, EPERM, and the server's insufficient privilege (42501)
  kIo,               // EIO, and the server's own I/O error (58030)
  kSystemResources,  // ENOMEM, EMFILE, ENFILE
  kMove,             // a file could not be moved out of the folder for another reason
};
inline constexpr std::array<RetryCause, 11> kRetryCauses = {RetryCause::kConnection,
                                                            RetryCause::kServerResources,
                                                            RetryCause::kServerShutdown,
                                                            RetryCause::kConflict,
                                                            RetryCause::kServerUnknown,
                                                            RetryCause::kNoSpace,
                                                            RetryCause::kReadOnly,
                                                            RetryCause::kPermission,
                                                            RetryCause::kIo,
                                                            RetryCause::kSystemResources,
                                                            RetryCause::kMove};

// The cause of a retry for a failure with `error`'s chain on a connection that `connected` says
// still stands; none when the failure is the file's. A lost connection decides first. Then the
// first link of the chain that tells: a statement's report (StatementError) by its SQLSTATE
// (sqlstate_retry_cause), an operating-system error by its code (os_retry_cause). A chain where
// neither appears is the file's: a validation fault, a refused row, a bound that does not hold.
std::optional<RetryCause> retry_cause(const support::ErrorBase& error, bool connected);

// The cause for a SQLSTATE the server reported (none: the statement's own fault, such as a data
// or constraint error); an empty one (libpq's own report) is kServerUnknown.
std::optional<RetryCause> sqlstate_retry_cause(std::string_view sqlstate);

// The cause for an errno; none for the others.
std::optional<RetryCause> os_retry_cause(int code);

// The metrics label of a cause ("connection", "no_space", ...).
std::string_view retry_cause_label(RetryCause cause);

// What the log says of a cause: "the server cannot be reached", ...
std::string_view retry_cause_text(RetryCause cause);

}  // namespace scree
