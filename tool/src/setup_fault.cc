#include "tool/src/setup_fault.h"

#include <cerrno>
#include <string>
#include <string_view>

#include "tool/src/marl_client.h"

namespace scree {
namespace {

// A login refused by a server that answered: libpq hands on the server's FATAL report as text
// only, without its SQLSTATE, so the report is told by its words (the server's own, in the
// English a server with lc_messages C writes; a server translating them is not recognised, and
// its refusals keep status 1). "no password supplied" is libpq's when the server asks for one.
bool refused_login(std::string_view text) {
  for (const std::string_view words : {
           "authentication failed",           // 28P01: password, peer, ident, ...
           "no pg_hba.conf entry",            // 28000
           "is not permitted to log in",      // 28000
           "does not exist",                  // 28000 role, 3D000 database
           "permission denied for database",  // 42501: no CONNECT privilege
           "no password supplied",
       }) {
    if (text.find(words) != std::string_view::npos) return true;
  }
  return false;
}

bool setup_sqlstate(const std::string& sqlstate) {
  for (const char* code : {"42501", "3D000", "28000", "28P01", "42P01", "42883"}) {
    if (sqlstate == code) return true;
  }
  return false;
}

}  // namespace

bool is_setup_fault(const Error& error) {
  const support::ErrorBase* cause = error.source();
  switch (error.kind()) {
    case Error::Kind::kDirectoryExamine: {
      const auto* system = dynamic_cast<const support::SystemError*>(cause);
      if (system == nullptr) return false;
      const int code = system->code();
      return code == ENOENT || code == ENOTDIR || code == EACCES || code == ELOOP;
    }
    case Error::Kind::kDbConnect: return cause != nullptr && refused_login(cause->message());
    case Error::Kind::kMarlExecution: {
      const auto* statement = dynamic_cast<const StatementError*>(cause);
      return statement != nullptr && setup_sqlstate(statement->sqlstate());
    }
    default: return false;
  }
}

Error classify_startup_failure(Error error) {
  if (is_setup_fault(error)) return std::move(error).as_setup_fault();
  return error;
}

}  // namespace scree
