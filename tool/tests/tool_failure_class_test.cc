// Which failures of a load are the file's (scree_error) and which are the machine's (the file
// waits and the pass is repeated).
#include "tool/src/failure_class.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "tool/src/error.h"
#include "tool/src/marl_client.h"
#include "tool/src/process_csv.h"

namespace scree {
namespace {

using support::share;
using support::SystemError;
using support::TextError;

// A failed statement as the client reports it.
Error statement(const std::string& sqlstate) {
  return Error::marl_execution(share(StatementError("db error: ERROR: x", sqlstate)), "SELECT 1");
}

TEST(FailureClass, SqlstatesOfTheServerAreRetriedOnlyForFaultsOutsideTheFile) {
  struct Case {
    const char* sqlstate;
    std::optional<RetryCause> cause;
  };
  const std::vector<Case> cases = {
      {"", RetryCause::kServerUnknown},
      {"08006", RetryCause::kConnection},       // connection failure
      {"08P01", RetryCause::kConnection},       // protocol violation
      {"53100", RetryCause::kServerResources},  // disk full
      {"53200", RetryCause::kServerResources},  // out of memory
      {"53300", RetryCause::kServerResources},  // too many connections
      {"57P01", RetryCause::kServerShutdown},   // admin shutdown
      {"57P02", RetryCause::kServerShutdown},   // crash shutdown
      {"57P03", RetryCause::kServerShutdown},   // cannot connect now
      {"57P05", RetryCause::kServerShutdown},   // idle session timeout
      {"57P06", std::nullopt},
      {"57014", std::nullopt},  // query canceled: someone's decision about this statement
      {"40001", RetryCause::kConflict},
      {"40P01", RetryCause::kConflict},
      {"55P03", RetryCause::kConflict},  // lock not available (lock_timeout)
      {"55006", std::nullopt},           // object in use
      {"40002", std::nullopt},           // integrity constraint at commit: the table's own
      {"58030", RetryCause::kIo},
      {"42501", RetryCause::kPermission},  // insufficient privilege: scree's role, not the file
      // The file's content or its table.
      {"22008", std::nullopt},  // datetime field overflow
      {"22P02", std::nullopt},  // invalid text representation
      {"23514", std::nullopt},  // check violation
      {"42P17", std::nullopt},  // a partition that would overlap
      {"42P07", std::nullopt},
      {"XX000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    EXPECT_EQ(sqlstate_retry_cause(c.sqlstate), c.cause);
    EXPECT_EQ(retry_cause(statement(c.sqlstate), /*connected=*/true), c.cause);
    // Whatever the server said, a connection that is gone is the cause.
    EXPECT_EQ(retry_cause(statement(c.sqlstate), /*connected=*/false), RetryCause::kConnection);
  }
}

TEST(FailureClass, SystemErrorsAreFoundAnywhereInTheChain) {
  struct Case {
    const char* name;
    int code;
    std::optional<RetryCause> cause;
  };
  const std::vector<Case> cases = {
      {"ENOSPC", ENOSPC, RetryCause::kNoSpace},
      {"EDQUOT", EDQUOT, RetryCause::kNoSpace},
      {"EROFS", EROFS, RetryCause::kReadOnly},
      {"EACCES", EACCES, RetryCause::kPermission},
      {"EPERM", EPERM, RetryCause::kPermission},
      {"EIO", EIO, RetryCause::kIo},
      {"ENOMEM", ENOMEM, RetryCause::kSystemResources},
      {"EMFILE", EMFILE, RetryCause::kSystemResources},
      {"ENOENT", ENOENT, std::nullopt},
      {"EEXIST", EEXIST, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_retry_cause(c.code), c.cause);
    // Deep in a load's chain, under errors that name no code.
    const Error load = Error::tarn_insert(share(
        TextError("Direct loader terminated with error", share(TextError("writer", share(SystemError(c.code)))))));
    EXPECT_EQ(retry_cause(load, true), c.cause);
  }
}

TEST(FailureClass, ChainsWithoutAReportOrACodeAreTheFiles) {
  const std::vector<Error> files = {
      Error::partition_key("the instance identifiers differ"),
      Error::load_incomplete(2),
      Error::tarn_insert(share(TextError("Failed to parse row", share(TextError("Line 2, row 3"))))),
      Error::instance_id_missing(),
  };
  for (const Error& error : files) {
    SCOPED_TRACE(support::error_chain(error));
    EXPECT_EQ(retry_cause(error, true), std::nullopt);
  }
  // The first link that tells decides: the server's verdict on the statement, not a code below it.
  const Error reported = Error::marl_execution(share(StatementError("db error: ERROR: x", "22P02")), "INSERT");
  EXPECT_EQ(retry_cause(Error::tarn_insert(share(reported)), true), std::nullopt);
}

// A validation pass that could not read the claimed descriptor, or hash what it read, judged
// nothing: the file waits. Its faults, its header row and a read error of no known cause are the file's.
TEST(FailureClass, AValidationPassThatCouldNotReadIsNoVerdict) {
  struct Case {
    const char* what;
    tarn::ValidationError error;
    std::optional<RetryCause> cause;
  };
  const std::vector<Case> cases = {
      {"EIO mid-file", ::csv::Error::read(1200, EIO), RetryCause::kIo},
      {"ENOMEM", ::csv::Error::read(0, ENOMEM), RetryCause::kSystemResources},
      {"EACCES at the open", ::csv::Error::open("/in/f.csv", EACCES), RetryCause::kPermission},
      {"digest", tarn::DigestUnavailable(share(TextError("libcrypto could not compute a SHA-256 digest"))),
       RetryCause::kSystemResources},
      {"EBADF", ::csv::Error::read(3, EBADF), std::nullopt},
      {"invalid UTF-8", ::csv::Error::invalid_utf8(3, 2), std::nullopt},
      {"faults", tarn::ValidationFaults(2), std::nullopt},
      {"header row", tarn::HeaderMismatch("The header row of \"f.csv\" does not name ..."), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(validation_retry_cause(c.error), c.cause);
  }
}

TEST(FailureClass, EveryCauseHasALabelAndAText) {
  std::vector<std::string> labels;
  for (const RetryCause cause : kRetryCauses) {
    const std::string label(retry_cause_label(cause));
    EXPECT_NE(label, "unknown");
    EXPECT_NE(retry_cause_text(cause), "unknown");
    for (const std::string& other : labels) EXPECT_NE(label, other);
    labels.push_back(label);
  }
  EXPECT_EQ(retry_cause_text(RetryCause::kConnection), "the server cannot be reached");
  EXPECT_EQ(Error::server_unreachable(nullptr).retry_cause(), RetryCause::kConnection);
  EXPECT_EQ(Error::retry_later(RetryCause::kIo, nullptr).retry_cause(), RetryCause::kIo);
  EXPECT_EQ(Error::csv_empty().retry_cause(), std::nullopt);
}

}  // namespace
}  // namespace scree
