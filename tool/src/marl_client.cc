/*
 * The libpq-backed client behind MarlClient and MarlRow. connect opens a session and sends server
 * notices to the debug log. run binds every parameter as varchar text and asks for binary results;
 * execute, query_one and query_all are built on it. A failure becomes a StatementError holding the
 * server's text and SQLSTATE, and a failure without a SQLSTATE marks the session broken, so
 * connected() turns false. Rows share their PGresult through a shared_ptr, so a MarlRow outlives
 * the call that made it, and each try_get checks index, type and NULL before decoding the
 * big-endian binary value.
 */
#include "tool/src/marl_client.h"

#include <endian.h>

#include <cstring>

#include <fmt/format.h>

#include "support/log/log.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree::marl_client";

// Type OIDs of the server's built-in types (pg_type.dat).
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kBpcharOid = 1042;
// Also the declared type of every bound parameter in run, so the server receives each parameter as
// varchar instead of inferring its type.
constexpr Oid kVarcharOid = 1043;
constexpr Oid kTimestampOid = 1114;
// Accepted by try_get<std::string> alongside the text types.
constexpr Oid kUnknownOid = 705;

// libpq's messages end with a line feed; the chain puts its own line breaks.
std::string trimmed(const char* text) {
  // A null pointer becomes an empty string; trailing line feeds and spaces go, so "timeout
  // expired\n" becomes "timeout expired".
  std::string out = text != nullptr ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The server's report (severity, SQLSTATE, message, detail, hint) or libpq's own text.
support::ErrorPtr result_error(const PGconn* connection, const PGresult* result) {
  // With no result, only the connection's message is left, and the empty SQLSTATE marks the
  // failure as libpq's own.
  if (result == nullptr) return support::share(StatementError(trimmed(PQerrorMessage(connection)), ""));
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  // A result without a primary message was built by libpq itself; its whole error text is kept,
  // with any SQLSTATE it carries.
  if (primary == nullptr) {
    return support::share(StatementError(trimmed(PQresultErrorMessage(result)), code != nullptr ? code : ""));
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  // The nonlocalized severity keeps the text independent of the server's language; e.g. ERROR,
  // relation "x" does not exist, 42P01 gives "db error: ERROR: relation "x" does not exist
  // (SQLSTATE 42P01)", with DETAIL and HINT on lines of their own.
  std::string text = fmt::format("db error: {}: {}", severity != nullptr ? severity : "ERROR", primary);
  if (code != nullptr) text += fmt::format(" (SQLSTATE {})", code);
  if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
    text += fmt::format("\nDETAIL: {}", detail);
  if (const char* hint = PQresultErrorField(result, PG_DIAG_MESSAGE_HINT)) text += fmt::format("\nHINT: {}", hint);
  return support::share(StatementError(std::move(text), code != nullptr ? code : ""));
}

// Server notices (such as "relation already exists, skipping") go to the log, not to stderr.
void log_notice(void*, const PGresult* result) {
  // Installed by connect as the notice receiver; the context pointer is unused.
  support::log::debug(kTarget, "{}", trimmed(PQresultErrorMessage(result)));
}

Error value_error(int column, std::string why) {
  return Error::marl_get_value(support::share(support::TextError(std::move(why))), static_cast<uint64_t>(column));
}

// The column's binary value after the checks common to every type.
tl::expected<std::string_view, Error> column_bytes(const PGresult* result, int row, int column, bool (*accepts)(Oid),
                                                   const char* wanted_type) {
  // Checks run in order: column range, then the server type against the caller's predicate, then
  // NULL. The log record comes first, even for a bad index.
  support::log::debug(kTarget, "Requesting value #{} from DB row", column);
  if (column < 0 || column >= PQnfields(result)) {
    return tl::unexpected(value_error(column, fmt::format("invalid column index {} of {}", column, PQnfields(result))));
  }
  const Oid type = PQftype(result, column);
  if (!accepts(type)) {
    return tl::unexpected(
        value_error(column, fmt::format("cannot convert the server type with OID {} to {}", type, wanted_type)));
  }
  if (PQgetisnull(result, row, column)) {
    return tl::unexpected(value_error(column, fmt::format("unexpected NULL for {}", wanted_type)));
  }
  // The view points into the PGresult and stays valid only while that result is held; binary
  // values are not terminated, so the length comes from PQgetlength.
  return std::string_view(PQgetvalue(result, row, column), static_cast<size_t>(PQgetlength(result, row, column)));
}

tl::expected<int64_t, Error> read_be64(std::string_view bytes, int column) {
  // int8 and timestamp both travel as 8 bytes in network (big-endian) order.
  if (bytes.size() != 8) {
    return tl::unexpected(value_error(column, fmt::format("a 64-bit value of {} bytes", bytes.size())));
  }
  uint64_t raw;
  // memcpy because the value inside the result may not be aligned for a uint64_t.
  std::memcpy(&raw, bytes.data(), 8);
  return static_cast<int64_t>(be64toh(raw));
}

}  // namespace

template <>
tl::expected<int64_t, Error> MarlRow::try_get<int64_t>(int column) const {
  // The captureless lambda converts to the plain function pointer that column_bytes takes.
  auto bytes = column_bytes(
      result_.get(), row_, column, [](Oid type) { return type == kInt8Oid; }, "int8");
  if (!bytes) return tl::unexpected(bytes.error());
  return read_be64(*bytes, column);
}

template <>
tl::expected<std::string, Error> MarlRow::try_get<std::string>(int column) const {
  auto bytes = column_bytes(
      result_.get(), row_, column,
      [](Oid type) {
        return type == kTextOid || type == kVarcharOid || type == kBpcharOid || type == kNameOid || type == kUnknownOid;
      },
      "text");
  if (!bytes) return tl::unexpected(bytes.error());
  // Binary text is the raw bytes in the connection's encoding, copied so that the string does not
  // depend on the result.
  return std::string(*bytes);
}

template <>
tl::expected<MarlTimestamp, Error> MarlRow::try_get<MarlTimestamp>(int column) const {
  auto bytes = column_bytes(
      result_.get(), row_, column, [](Oid type) { return type == kTimestampOid; }, "timestamp");
  if (!bytes) return tl::unexpected(bytes.error());
  auto micros = read_be64(*bytes, column);
  if (!micros) return tl::unexpected(micros.error());
  // The server stores +infinity and -infinity as INT64_MAX and INT64_MIN, which name no instant.
  if (*micros == INT64_MAX || *micros == INT64_MIN) {
    return tl::unexpected(value_error(column, "an infinite timestamp has no date and time"));
  }
  // Counted from 2000-01-01 00:00:00, so 0 is that instant and 86400000000 is one day later.
  return MarlTimestamp{*micros};
}

tl::expected<MarlClient, Error> MarlClient::connect(const std::string& connection_string) {
  // libpq returns a null connection only when it cannot allocate one; any other failure shows in
  // PQstatus.
  PGconn* connection = PQconnectdb(connection_string.c_str());
  if (connection == nullptr) {
    return tl::unexpected(Error::db_connect(support::share(support::TextError("out of memory"))));
  }
  // The client takes ownership before the status check, so a failed connection is still released
  // by PQfinish when the client is destroyed.
  MarlClient client(connection);
  if (PQstatus(connection) != CONNECTION_OK) {
    return tl::unexpected(Error::db_connect(support::share(support::TextError(trimmed(PQerrorMessage(connection))))));
  }
  PQsetNoticeReceiver(connection, log_notice, nullptr);
  return client;
}

tl::expected<std::shared_ptr<PGresult>, Error> MarlClient::run(const std::string& statement,
                                                               const std::vector<std::string>& params) {
  if (!connection_) {
    return tl::unexpected(Error::marl_execution(support::share(support::TextError("connection closed")), statement));
  }
  // No lengths or formats are passed, so every parameter goes as null-terminated text.
  std::vector<Oid> types(params.size(), kVarcharOid);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& param : params) values.push_back(param.c_str());
  std::shared_ptr<PGresult> result(
      PQexecParams(connection_.get(), statement.c_str(), static_cast<int>(params.size()), types.data(), values.data(),
                   nullptr, nullptr, /*resultFormat=binary*/ 1),
      &PQclear);
  // A missing result is treated like a fatal error.
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  // Only these two statuses count as success; any other status, COPY states included, is returned
  // as a failure.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The server reports every failure of its own with a SQLSTATE; one without is libpq's: the
    // conversation broke (a lost connection, a message that could not be sent or received),
    // even where PQstatus still says OK right after a failed write. The session is not used again.
    if (!result || PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) == nullptr) broken_ = true;
    return tl::unexpected(Error::marl_execution(result_error(connection_.get(), result.get()), statement));
  }
  return result;
}

tl::expected<uint64_t, Error> MarlClient::execute(const std::string& statement,
                                                  const std::vector<std::string>& params) {
  auto result = run(statement, params);
  if (!result) return tl::unexpected(result.error());
  const char* affected = PQcmdTuples(result->get());
  // PQcmdTuples gives an empty string for commands that report no count (then 0); "INSERT 0 3"
  // gives "3", so 3.
  return affected[0] == '\0' ? 0 : std::strtoull(affected, nullptr, 10);
}

tl::expected<MarlRow, Error> MarlClient::query_one(const std::string& statement,
                                                   const std::vector<std::string>& params) {
  auto result = run(statement, params);
  if (!result) return tl::unexpected(result.error());
  // The statement has already run in autocommit, so its effects stand even when the row count
  // fails this check.
  const int rows = PQntuples(result->get());
  if (rows != 1) {
    const std::string why =
        rows == 0 ? "query returned no row" : fmt::format("query returned {} rows instead of one", rows);
    return tl::unexpected(Error::marl_execution(support::share(support::TextError(why)), statement));
  }
  return MarlRow(std::move(*result), 0);
}

tl::expected<std::vector<MarlRow>, Error> MarlClient::query_all(const std::string& statement,
                                                                const std::vector<std::string>& params) {
  auto result = run(statement, params);
  if (!result) return tl::unexpected(result.error());
  std::vector<MarlRow> rows;
  const int count = PQntuples(result->get());
  rows.reserve(static_cast<size_t>(count));
  // Every row shares the one PGresult, which is freed when the last row is dropped.
  for (int row = 0; row < count; ++row) rows.push_back(MarlRow(*result, row));
  return rows;
}

tl::expected<std::string, support::ErrorPtr> MarlClient::escape_literal(std::string_view text) const {
  if (!connection_) return tl::unexpected(support::share(support::TextError("connection closed")));
  if (text.find('\0') != std::string_view::npos) {
    return tl::unexpected(support::share(support::TextError("a text holding a NUL byte cannot be sent to the server")));
  }
  // PQescapeLiteral allocates the literal; it must be freed with PQfreemem, not free or delete.
  std::unique_ptr<char, decltype(&PQfreemem)> literal(PQescapeLiteral(connection_.get(), text.data(), text.size()),
                                                      &PQfreemem);
  // A null literal means libpq rejected the text (for example invalid in the connection's
  // encoding) or ran out of memory; its message says which.
  if (!literal) return tl::unexpected(support::share(support::TextError(trimmed(PQerrorMessage(connection_.get())))));
  return std::string(literal.get());
}

// All three must hold: not closed, no libpq-side failure seen by run, and libpq still reports
// CONNECTION_OK.
bool MarlClient::connected() const { return connection_ && !broken_ && PQstatus(connection_.get()) == CONNECTION_OK; }

// Resetting calls PQfinish through ConnectionCloser; afterwards run and escape_literal fail with
// "connection closed".
void MarlClient::close() { connection_.reset(); }

}  // namespace scree
