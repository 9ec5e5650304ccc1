/*
 * Sorts failures into RetryCause values, so the loop can tell a fault outside the file, worth a
 * pause and another pass, from one that ends it. Each cause also gets a metric label and a
 * sentence for messages. retry_cause walks the error's source chain from the outermost link. It
 * stops at the first statement error or operating-system code, mapping a SQLSTATE or an errno
 * through its own function. A nullopt result means no retry.
 */
#include "tool/src/failure_class.h"

#include <cerrno>

#include "tool/src/marl_client.h"

namespace scree {

std::optional<RetryCause> retry_cause(const support::ErrorBase& error, bool connected) {
  // A lost connection outranks the chain: a statement failing with any SQLSTATE while disconnected
  // still counts as kConnection.
  if (!connected) return RetryCause::kConnection;
  for (const support::ErrorBase* link = &error; link != nullptr; link = link->source()) {
    // The first matching link decides even when its mapping gives nullopt, so an OS error wrapped
    // under a statement error is never consulted.
    if (const auto* statement = dynamic_cast<const StatementError*>(link)) {
      return sqlstate_retry_cause(statement->sqlstate());
    }
    if (auto code = link->os_code()) return os_retry_cause(*code);
  }
  return std::nullopt;
}

std::optional<RetryCause> sqlstate_retry_cause(std::string_view sqlstate) {
  // A statement error without a SQLSTATE cannot be told apart, so it is retried as kServerUnknown.
  if (sqlstate.empty()) return RetryCause::kServerUnknown;
  // The class is the first two characters: "08006" gives "08", kConnection; "53100" gives "53",
  // kServerResources.
  const std::string_view state_class = sqlstate.substr(0, 2);
  if (state_class == "08") return RetryCause::kConnection;
  if (state_class == "53") return RetryCause::kServerResources;
  // 57014 (query canceled) is someone's decision about this statement, not a shutdown.
  if (sqlstate.size() == 5 && sqlstate.substr(0, 4) == "57P0" && sqlstate[4] >= '1' && sqlstate[4] <= '5') {
    // Exactly 57P01 through 57P05 match; "57P06" or "57014" fall through.
    return RetryCause::kServerShutdown;
  }
  // A lock that another session held past lock_timeout is as much another session's doing as
  // a deadlock.
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03") return RetryCause::kConflict;
  if (sqlstate == "58030") return RetryCause::kIo;
  // A privilege revoked from scree's role (on the archive, its schema, the history) refuses
  // every file alike.
  if (sqlstate == "42501") return RetryCause::kPermission;
  // Any other state, such as a unique violation 23505, belongs to the file itself and is not
  // retried.
  return std::nullopt;
}

std::optional<RetryCause> os_retry_cause(int code) {
  // Quota exhaustion and a full disk both read as no space; codes not listed give nullopt.
  switch (code) {
    case ENOSPC:
    case EDQUOT: return RetryCause::kNoSpace;
    case EROFS: return RetryCause::kReadOnly;
    case EACCES:
    case EPERM: return RetryCause::kPermission;
    case EIO: return RetryCause::kIo;
    case ENOMEM:
    case EMFILE:
    case ENFILE: return RetryCause::kSystemResources;
    default: return std::nullopt;
  }
}

// These labels are stable snake_case strings; the final return is reached only for a value outside
// the enumeration.
std::string_view retry_cause_label(RetryCause cause) {
  switch (cause) {
    case RetryCause::kConnection: return "connection";
    case RetryCause::kServerResources: return "server_resources";
    case RetryCause::kServerShutdown: return "server_shutdown";
    case RetryCause::kConflict: return "conflict";
    case RetryCause::kServerUnknown: return "server_unknown";
    case RetryCause::kNoSpace: return "no_space";
    case RetryCause::kReadOnly: return "read_only";
    case RetryCause::kPermission: return "permission";
    case RetryCause::kIo: return "io";
    case RetryCause::kSystemResources: return "system_resources";
    case RetryCause::kMove: return "move";
  }
  return "unknown";
}

// The sentence completes the RetryLater message after "Loading must wait: ".
std::string_view retry_cause_text(RetryCause cause) {
  switch (cause) {
    case RetryCause::kConnection: return "the server cannot be reached";
    case RetryCause::kServerResources: return "the server is short of disk space, memory or connections";
    case RetryCause::kServerShutdown: return "the server is shutting down or restarting";
    case RetryCause::kConflict: return "the server ended the transaction on a conflict";
    case RetryCause::kServerUnknown: return "a statement failed without a SQLSTATE";
    case RetryCause::kNoSpace: return "no space is left on a file system scree writes to";
    case RetryCause::kReadOnly: return "a file system scree writes to is read-only";
    case RetryCause::kPermission: return "scree lacks a permission";
    case RetryCause::kIo: return "a device reported an input/output error";
    case RetryCause::kSystemResources: return "the system is short of memory or open files";
    case RetryCause::kMove: return "a file cannot be moved out of the folder";
  }
  return "unknown";
}

}  // namespace scree
