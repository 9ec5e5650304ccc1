// The tool's synchronous client of the MARL server, on libpq.
//
// MarlClient owns one connection, opened by a pass and closed when the pass ends. Statements
// run in the server's autocommit mode through the extended query protocol, one statement per
// call (so a statement text can never smuggle in a second one), with every parameter bound as
// a text value of type varchar. Results come back in binary form and are converted with
// strict type checks by MarlRow::try_get.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>
#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "tool/src/error.h"

namespace scree {

// A timestamp without time zone: microseconds since 2000-01-01 00:00:00, as the server keeps it.
struct MarlTimestamp {
  int64_t micros = 0;
  bool operator==(const MarlTimestamp&) const = default;
};

// A statement's failure as the server or libpq reported it: the text the log shows and the
// SQLSTATE, empty when the report has none (libpq's own: a connection lost, a message that could
// not be sent), which is how a failure of the server is told from one of the statement.
class StatementError : public support::TextError {
 public:
  StatementError(std::string text, std::string sqlstate)
      : support::TextError(std::move(text)), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const { return sqlstate_; }

 private:
  std::string sqlstate_;
};

// One result row as received; columns are addressed by zero-based index.
class MarlRow {
 public:
  // Each call logs "Requesting value #{} from DB row" at debug level first. A column index
  // beyond the row, a server type the requested type does not accept, a NULL and a value that
  // cannot be decoded fail with MarlGetValue carrying the index.
  template <class T>
  tl::expected<T, Error> try_get(int column) const;

 private:
  friend class MarlClient;
  MarlRow(std::shared_ptr<PGresult> result, int row) : result_(std::move(result)), row_(row) {}
  std::shared_ptr<PGresult> result_;
  int row_ = 0;
};

// Accepts int8 only.
template <>
tl::expected<int64_t, Error> MarlRow::try_get<int64_t>(int column) const;
// Accepts text, varchar, bpchar, name and the other text-like types.
template <>
tl::expected<std::string, Error> MarlRow::try_get<std::string>(int column) const;
// Accepts timestamp (without time zone) only; the infinities cannot be decoded.
template <>
tl::expected<MarlTimestamp, Error> MarlRow::try_get<MarlTimestamp>(int column) const;

class MarlClient {
 public:
  // Hands the connection string to libpq unchanged; libpq and the string decide the transport
  // and its security. Failure: DbConnect caused by libpq's report.
  static tl::expected<MarlClient, Error> connect(const std::string& connection_string);

  MarlClient(MarlClient&&) noexcept = default;
  MarlClient& operator=(MarlClient&&) noexcept = default;
  ~MarlClient() = default;  // closes: sends the terminate message, ignores errors

  // Runs a statement; returns the number of rows it affected. Failure: MarlExecution carrying
  // the statement text, caused by the server's or libpq's report (a StatementError).
  tl::expected<uint64_t, Error> execute(const std::string& statement, const std::vector<std::string>& params = {});

  // Runs a statement that must return exactly one row.
  tl::expected<MarlRow, Error> query_one(const std::string& statement, const std::vector<std::string>& params = {});

  // Runs a statement and returns all its rows, in the order the server sent them.
  tl::expected<std::vector<MarlRow>, Error> query_all(const std::string& statement,
                                                      const std::vector<std::string>& params = {});

  // `text` as one SQL string literal for this connection, quotes included: libpq's
  // PQescapeLiteral doubles quotes and, when backslashes are present, doubles them too and
  // uses the E'' form, so the literal reads back as `text` whatever the server's
  // standard_conforming_strings says. Fails for a text holding a NUL byte (the protocol cannot
  // carry it; libpq would cut the text short there), for text that is not valid in the
  // connection's encoding and on a closed connection.
  tl::expected<std::string, support::ErrorPtr> escape_literal(std::string_view text) const;

  // Whether the connection still stands: false once the server went away or ended the
  // session (a statement then fails too), once a statement failed without the server's report
  // (libpq's own: the conversation broke), and after close().
  bool connected() const;

  // Ends the conversation now (also done by the destructor).
  void close();

 private:
  struct ConnectionCloser {
    void operator()(PGconn* connection) const { PQfinish(connection); }
  };
  explicit MarlClient(PGconn* connection) : connection_(connection) {}
  tl::expected<std::shared_ptr<PGresult>, Error> run(const std::string& statement,
                                                     const std::vector<std::string>& params);

  std::unique_ptr<PGconn, ConnectionCloser> connection_;
  bool broken_ = false;
};

}  // namespace scree
