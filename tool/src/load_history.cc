/*
 * Runs the history's SQL through MarlClient. It creates the table, finds an attached load of the
 * same content, inserts a load's row as loading and then marks it attached. It also ends
 * unfinished loads, dropping their tables in one transaction each. drop_abandoned joins
 * unfinished() and drop_unfinished() for start-up, and folder_name() gives the folder key the rows
 * are stored and looked up under.
 */
#include "tool/src/load_history.h"

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "support/errors/quote.h"
#include "support/log/log.h"

namespace scree::history {
namespace {

constexpr const char* kTarget = "scree";

// The CHECK limits state to the four names. row_count and attached_at may be NULL, since they are
// only set when the load is attached.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS scree_load_history ("
    "chunk bigint PRIMARY KEY, "
    "table_name text NOT NULL, "
    "table_oid oid NOT NULL, "
    "folder text NOT NULL, "
    "file_name text NOT NULL, "
    "file_size bigint NOT NULL, "
    "content_sha256 text NOT NULL, "
    "row_count bigint, "
    "state text NOT NULL CHECK (state IN ('loading', 'attached', 'failed', 'abandoned')), "
    "created_at timestamptz NOT NULL DEFAULT now(), "
    "attached_at timestamptz)";
// The index is partial: any number of failed or abandoned rows may share a content, but a second
// row turning attached with the same content fails its UPDATE on the unique index.
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS scree_load_history_attached_content "
    "ON scree_load_history (content_sha256) WHERE state = 'attached'";

// An aggregate without GROUP BY always returns one row, and min over no rows is NULL, so coalesce
// turns "none attached" into '' and query_one always finds a row.
constexpr const char* kAttachedTable =
    "SELECT coalesce(min(table_name), '') FROM scree_load_history WHERE content_sha256 = $1 AND state = 'attached'";
// $2 is used twice: as the name and, cast through regclass, as the table's OID resolved at insert
// time. The cast fails when no such table exists, so the insert must follow CREATE TABLE.
constexpr const char* kInsertLoading =
    "INSERT INTO scree_load_history (chunk, table_name, table_oid, folder, file_name, file_size, content_sha256, "
    "state) VALUES ($1::int8, $2, $2::varchar::regclass, $3, $4, $5::int8, $6, 'loading')";
// The state condition makes the update touch one row only while the load is still loading;
// record_attached checks that count.
constexpr const char* kMarkAttached =
    "UPDATE scree_load_history SET state = 'attached', row_count = $2::int8, attached_at = now() "
    "WHERE chunk = $1::int8 AND state = 'loading'";
// The table of a load still marked loading, as the server names it ('' when no table of the
// load's name and OID exists), and whether it is a partition. Locks the row.
constexpr const char* kLoadTable =
    "SELECT h.table_name, coalesce((SELECT c.oid::regclass::text FROM pg_class c WHERE c.oid = h.table_oid AND "
    "c.relname = h.table_name AND c.relkind = 'r'), ''), "
    "(SELECT count(*) FROM pg_class c WHERE c.oid = h.table_oid AND c.relispartition) "
    "FROM scree_load_history h WHERE h.chunk = $1::int8 AND h.state = 'loading' FOR UPDATE OF h";
// No state condition here: drop_unfinished runs it after kLoadTable has locked the row as still
// loading.
constexpr const char* kMarkEnded = "UPDATE scree_load_history SET state = $2 WHERE chunk = $1::int8";
// to_regclass gives NULL rather than an error for a missing table, so the count is 0 or 1.
constexpr const char* kHistoryExists = "SELECT count(*) FROM pg_class WHERE oid = to_regclass('scree_load_history')";
constexpr const char* kUnfinished =
    "SELECT chunk, table_name, file_name FROM scree_load_history WHERE state = 'loading' AND folder = $1 "
    "ORDER BY chunk";

// Wraps a reason of this module's own as a MarlExecution error that names the statement.
Error statement_error(std::string why, std::string statement) {
  return Error::marl_execution(support::share(support::TextError(std::move(why))), std::move(statement));
}

}  // namespace

// The index needs the table, so the table comes first. Both use IF NOT EXISTS, so a repeat run
// does nothing.
tl::expected<void, Error> create(MarlClient& client) {
  if (auto done = client.execute(kCreateTable); !done) return tl::unexpected(std::move(done.error()));
  if (auto done = client.execute(kCreateIndex); !done) return tl::unexpected(std::move(done.error()));
  return {};
}

// The '' that kAttachedTable gives when no attached row matches becomes nullopt.
tl::expected<std::optional<std::string>, Error> attached_table_of(MarlClient& client, const std::string& sha256) {
  auto row = client.query_one(kAttachedTable, {sha256});
  if (!row) return tl::unexpected(std::move(row.error()));
  auto table = row->try_get<std::string>(0);
  if (!table) return tl::unexpected(std::move(table.error()));
  if (table->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*table));
}

tl::expected<void, Error> record_loading(MarlClient& client, const NewLoad& load) {
  // The file name goes through lossy_utf8 because the column is text. Chunk and size travel as
  // decimal strings, cast back with ::int8.
  auto done = client.execute(
      kInsertLoading, {std::to_string(load.chunk), load.table_name, load.folder, support::lossy_utf8(load.file_name),
                       std::to_string(load.content.size), load.content.sha256});
  if (!done) return tl::unexpected(std::move(done.error()));
  return {};
}

tl::expected<void, Error> record_attached(MarlClient& client, int64_t chunk, int64_t rows) {
  auto done = client.execute(kMarkAttached, {std::to_string(chunk), std::to_string(rows)});
  if (!done) return tl::unexpected(std::move(done.error()));
  // The count is the rows the update touched: 0 when the row is missing or no longer loading.
  // Returning an error then lets an enclosing in_transaction roll back the ATTACH.
  if (*done != 1)
    return tl::unexpected(statement_error("the load is not marked loading in the history", kMarkAttached));
  return {};
}

tl::expected<Dropped, Error> drop_unfinished(MarlClient& client, int64_t chunk, const std::string& state,
                                             std::string& table) {
  // kGone stands unless the row shows a partition or a table still the load's own.
  Dropped outcome = Dropped::kGone;
  auto done = in_transaction(client, [&]() -> tl::expected<void, Error> {
    auto row = client.query_one(kLoadTable, {std::to_string(chunk)});
    if (!row) return tl::unexpected(std::move(row.error()));
    auto name = row->try_get<std::string>(0);
    if (!name) return tl::unexpected(std::move(name.error()));
    table = std::move(*name);
    auto target = row->try_get<std::string>(1);
    if (!target) return tl::unexpected(std::move(target.error()));
    auto partition = row->try_get<int64_t>(2);
    if (!partition) return tl::unexpected(std::move(partition.error()));
    // The partition check comes first: a table attached after all is kept, even though its row
    // still said loading.
    if (*partition != 0) {
      outcome = Dropped::kAttached;
    } else if (!target->empty()) {
      // The server's own rendering of the OID's name: quoted where it must be.
      if (auto dropped = client.execute("DROP TABLE " + *target); !dropped) {
        return tl::unexpected(std::move(dropped.error()));
      }
      outcome = Dropped::kTable;
    }
    // The row is marked whatever was found, so the load stops counting as loading in every
    // outcome.
    if (auto marked = client.execute(kMarkEnded, {std::to_string(chunk), state}); !marked) {
      return tl::unexpected(std::move(marked.error()));
    }
    return {};
  });
  // The FOR UPDATE lock from kLoadTable holds until COMMIT, so a second process cannot end the
  // same load at the same time.
  if (!done) return tl::unexpected(std::move(done.error()));
  return outcome;
}

tl::expected<std::vector<Unfinished>, Error> unfinished(MarlClient& client, const std::string& folder) {
  auto exists = client.query_one(kHistoryExists);
  if (!exists) return tl::unexpected(std::move(exists.error()));
  auto count = exists->try_get<int64_t>(0);
  if (!count) return tl::unexpected(std::move(count.error()));
  // On a server without the history table yet, there is nothing unfinished and the select below is
  // never sent.
  if (*count == 0) return std::vector<Unfinished>();

  auto rows = client.query_all(kUnfinished, {folder});
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::vector<Unfinished> loads;
  for (const MarlRow& row : *rows) {
    auto chunk = row.try_get<int64_t>(0);
    if (!chunk) return tl::unexpected(std::move(chunk.error()));
    auto table = row.try_get<std::string>(1);
    if (!table) return tl::unexpected(std::move(table.error()));
    auto file = row.try_get<std::string>(2);
    if (!file) return tl::unexpected(std::move(file.error()));
    loads.push_back(Unfinished{*chunk, std::move(*table), std::move(*file)});
  }
  return loads;
}

tl::expected<void, Error> drop_abandoned(MarlClient& client, const std::string& folder) {
  auto loads = unfinished(client, folder);
  if (!loads) return tl::unexpected(std::move(loads.error()));
  // Each load ends in a transaction of its own; the first error stops the loop, and the loads
  // already ended stay ended.
  for (const Unfinished& load : *loads) {
    std::string table;
    auto dropped = drop_unfinished(client, load.chunk, "abandoned", table);
    if (!dropped) return tl::unexpected(std::move(dropped.error()));
    switch (*dropped) {
      case Dropped::kTable:
        support::log::warn(kTarget, "Dropped table {} left by an unfinished load of file {}", table,
                           support::quote(load.file_name));
        break;
      case Dropped::kGone:
        support::log::warn(kTarget, "Table {} of an unfinished load of file {} is gone already", table,
                           support::quote(load.file_name));
        break;
      case Dropped::kAttached:
        support::log::warn(kTarget, "Table {} of an unfinished load of file {} is a partition now: it stays", table,
                           support::quote(load.file_name));
        break;
    }
  }
  return {};
}

std::string folder_name(const std::string& csv_directory) {
  const std::filesystem::path path =
      csv_directory.empty() ? std::filesystem::path(".") : std::filesystem::path(csv_directory);
  // realpath resolves symlinks, "." and "..", so two spellings of one folder get one name. Its
  // result is malloc'd, hence free as the deleter.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  // A name the server's text can hold, whatever bytes the path has.
  if (real) return support::lossy_utf8(real.get());
  std::error_code code;
  const std::filesystem::path absolute = std::filesystem::absolute(path, code);
  // When realpath fails, for example on a folder that no longer exists, the path is made absolute
  // and normalized: "in/../in" becomes the working directory followed by "/in". When even that
  // fails, the path is used as given.
  return support::lossy_utf8((code ? path : absolute).lexically_normal().string());
}

}  // namespace scree::history
