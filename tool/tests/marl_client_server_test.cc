// The database client against a real server: type checks, error mapping, parameters.
#include "tool/src/marl_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/errors/error.h"
#include "testing/standin.h"
#include "tool/src/failure_class.h"

namespace scree {
namespace {

using scree_testing::Standin;

class MarlClientTest : public ::testing::Test {
 protected:
  MarlClient connect() {
    auto client = MarlClient::connect(Standin::shared().conninfo());
    EXPECT_TRUE(client.has_value()) << support::error_chain(client.error());
    return std::move(*client);
  }
};

// The socket directory does not exist, so libpq fails without reaching any server, and
// connect_timeout bounds the wait. The chain must start with the fixed message and then carry
// libpq's own text, which names the path.
TEST_F(MarlClientTest, ConnectFailureIsDbConnectWithLibpqText) {
  auto client = MarlClient::connect("host=/nonexistent/socket/dir dbname=postgres connect_timeout=2");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), Error::Kind::kDbConnect);
  const std::string chain = support::error_chain(client.error());
  // rfind(prefix, 0) == 0 holds only when the chain starts with the prefix.
  EXPECT_EQ(chain.rfind("Unable to connect to database\nCaused by:\n  -> ", 0), 0u) << chain;
  EXPECT_NE(chain.find("/nonexistent/socket/dir"), std::string::npos) << chain;
}

TEST_F(MarlClientTest, ReadsInt8TextAndTimestampWithStrictTypes) {
  MarlClient client = connect();
  // nextval returns int8, the one column type that try_get<int64_t> accepts.
  ASSERT_TRUE(client.execute("CREATE sequence IF NOT EXISTS client_test_seq START WITH 1").has_value());
  auto row = client.query_one("SELECT nextval('client_test_seq')");
  ASSERT_TRUE(row.has_value()) << support::error_chain(row.error());
  auto value = row->try_get<int64_t>(0);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 1);

  // The row has a single column, so reading field #1 fails, and the message carries that index.
  auto beyond = row->try_get<int64_t>(1);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), "MARL unable to get value of field #1 in query");

  // The query returns one column per case: int4, text, varchar, char(2), name, timestamp,
  // timestamptz, a NULL int8, a BC timestamp and infinity.
  auto typed = client.query_one(
      "SELECT 7::int4, 'a'::text, 'b'::varchar, 'c'::char(2), 'pg_class'::name, "
      "'2024-01-31 10:59:59.5'::timestamp, '2024-01-31 10:59:59.5'::timestamptz, NULL::int8, "
      "'0001-01-01 00:00:00 BC'::timestamp, 'infinity'::timestamp");
  ASSERT_TRUE(typed.has_value()) << support::error_chain(typed.error());
  EXPECT_FALSE(typed->try_get<int64_t>(0).has_value()) << "int4 is not int8";
  EXPECT_EQ(typed->try_get<std::string>(1).value(), "a");
  EXPECT_EQ(typed->try_get<std::string>(2).value(), "b");
  // char(2) pads 'c' to its width with a space.
  EXPECT_EQ(typed->try_get<std::string>(3).value(), "c ");
  EXPECT_EQ(typed->try_get<std::string>(4).value(), "pg_class");
  // 2024-01-31 is day 8796 after 2000-01-01.
  EXPECT_EQ(typed->try_get<MarlTimestamp>(5).value().micros, 8796LL * 86400000000LL + 39599500000LL);
  // For the field #5 check above, 10:59:59.5 is 39 599.5 s, which is the added 39 599 500 000 µs.
  // Reads are strict by column type: timestamptz is refused as a timestamp, and a timestamp is
  // refused as a string.
  EXPECT_FALSE(typed->try_get<MarlTimestamp>(6).has_value()) << "timestamptz is not timestamp";
  EXPECT_FALSE(typed->try_get<std::string>(5).has_value()) << "timestamp is not text";
  // A NULL fails with the same message as a missing column.
  auto null = typed->try_get<int64_t>(7);
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message(), "MARL unable to get value of field #7 in query");
  // 1 BC is year 0: 2000 years of 365.2425 days before 2000-01-01.
  EXPECT_EQ(typed->try_get<MarlTimestamp>(8).value().micros, -730485LL * 86400000000LL);
  // An infinite timestamp has no microsecond value, so the read fails.
  EXPECT_FALSE(typed->try_get<MarlTimestamp>(9).has_value()) << "infinity has no date";
}

// min and max over no rows give one row of NULLs, so the timestamp read fails instead of yielding
// a value.
TEST_F(MarlClientTest, MinAndMaxOfAnEmptyTableAreNull) {
  MarlClient client = connect();
  ASSERT_TRUE(client.execute("CREATE TABLE client_empty (metric_dt timestamp NOT NULL)").has_value());
  auto row = client.query_one("select min(metric_dt), max(metric_dt) from \"client_empty\"");
  ASSERT_TRUE(row.has_value());
  auto low = row->try_get<MarlTimestamp>(0);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().message(), "MARL unable to get value of field #0 in query");
}

TEST_F(MarlClientTest, FailedStatementCarriesItsTextAndTheServerReport) {
  MarlClient client = connect();
  const std::string statement = "SELECT *\nFROM no_such_table";
  auto result = client.execute(statement);
  ASSERT_FALSE(result.has_value());
  const std::string chain = support::error_chain(result.error());
  // The message holds the statement text with its newline kept. The chain then carries the
  // server's report and SQLSTATE 42P01.
  EXPECT_EQ(chain.rfind("MARL unable to execute query\nSELECT *\nFROM no_such_table\nCaused by:\n  -> ", 0), 0u)
      << chain;
  EXPECT_NE(chain.find("relation \"no_such_table\" does not exist"), std::string::npos) << chain;
  EXPECT_NE(chain.find("42P01"), std::string::npos) << chain;

  // An ordinary statement error leaves the connection usable.
  EXPECT_TRUE(client.query_one("SELECT 1::int8").has_value());
}

// The server's SQLSTATE travels with the failure, so that a fault of the statement (here a
// missing table) is told from the server going away under the session (terminated from
// another one), whatever the connection's status still says right after.
TEST_F(MarlClientTest, FailuresCarryTheirSqlstateAndALostSessionIsRetried) {
  MarlClient client = connect();
  auto missing = client.execute("SELECT * FROM no_such_table");
  ASSERT_FALSE(missing.has_value());
  // The failure's source is a StatementError holding the SQLSTATE. retry_cause maps a statement
  // fault to nullopt, so it is not retried.
  const auto* report = dynamic_cast<const StatementError*>(missing.error().source());
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->sqlstate(), "42P01");
  EXPECT_EQ(retry_cause(missing.error(), client.connected()), std::nullopt);

  // The session's backend pid lets another connection end it with pg_terminate_backend, and the
  // next execute then fails.
  auto pid = client.query_one("SELECT pg_backend_pid()::int8");
  ASSERT_TRUE(pid.has_value());
  const int64_t backend = pid->try_get<int64_t>(0).value();
  EXPECT_EQ(Standin::shared().value("SELECT pg_terminate_backend(" + std::to_string(backend) + ")"), "t");
  auto lost = client.execute("SELECT 1");
  ASSERT_FALSE(lost.has_value());
  const auto cause = retry_cause(lost.error(), client.connected());
  ASSERT_TRUE(cause.has_value()) << support::error_chain(lost.error());
  // The terminated session may be reported as a lost connection or as a server shutdown, and
  // either cause is accepted.
  EXPECT_TRUE(*cause == RetryCause::kConnection || *cause == RetryCause::kServerShutdown) << retry_cause_label(*cause);
}

TEST_F(MarlClientTest, QueryOneRefusesNoRowAndManyRows) {
  MarlClient client = connect();
  // query_one needs exactly one row. Zero rows fail with a message that is the statement text
  // alone, and two rows fail too.
  auto none = client.query_one("SELECT 1::int8 WHERE false");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "MARL unable to execute query\nSELECT 1::int8 WHERE false");
  EXPECT_FALSE(client.query_one("SELECT generate_series(1, 2)::int8").has_value());
}

TEST_F(MarlClientTest, ParametersAreVarcharValuesNeverSql) {
  MarlClient client = connect();
  // Passed as a parameter, the text comes back unchanged and typed character varying. A count of 0
  // means the table still exists and is empty.
  const std::string hostile = "x'); DROP TABLE client_victim; --";
  ASSERT_TRUE(client.execute("CREATE TABLE client_victim (a int)").has_value());
  auto echoed = client.query_one("SELECT $1, pg_typeof($1)::text", {hostile});
  ASSERT_TRUE(echoed.has_value()) << support::error_chain(echoed.error());
  EXPECT_EQ(echoed->try_get<std::string>(0).value(), hostile);
  EXPECT_EQ(echoed->try_get<std::string>(1).value(), "character varying");
  EXPECT_EQ(Standin::shared().value("SELECT count(*) FROM client_victim"), "0");

  // The varchar parameter is cast to regclass to name a relation. Its file path is relative to the
  // data directory and starts with base/ in the default tablespace.
  auto path = client.query_one("SELECT pg_relation_filepath($1::VARCHAR::REGCLASS)", {"client_victim"});
  ASSERT_TRUE(path.has_value()) << support::error_chain(path.error());
  EXPECT_EQ(path->try_get<std::string>(0).value().rfind("base/", 0), 0u);

  // One call is one statement: a second one in the text is refused by the server.
  EXPECT_FALSE(client.execute("SELECT 1; DROP TABLE client_victim").has_value());
  // The table survives the refused two-statement text.
  EXPECT_EQ(Standin::shared().value("SELECT count(*) FROM pg_class WHERE relname = 'client_victim'"), "1");
}

// After close(), execute fails with kMarlExecution.
TEST_F(MarlClientTest, ClosedClientFailsCleanly) {
  MarlClient client = connect();
  client.close();
  auto result = client.execute("SELECT 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), Error::Kind::kMarlExecution);
}

}  // namespace
}  // namespace scree
