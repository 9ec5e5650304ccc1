// The load history: a table on the server with one row per load from the moment its table is
// created, so that the server itself knows which file content it holds and which tables a
// load left unfinished.
//
//   scree_load_history
//     chunk           bigint primary key  the chunk number of the load (metric_archive_<chunk>)
//     table_name      text                the load's table
//     table_oid       oid                 that table's OID, so a later table of the same name is
//                                         never taken for it
//     folder          text                the watched folder the file came from (its real path)
//     file_name       text                the file's name (invalid UTF-8 replaced)
//     file_size       bigint              bytes read by the validation pass
//     content_sha256  text                SHA-256 of those bytes, 64 hex digits
//     row_count       bigint              rows of the attached table (NULL before)
//     state           text                loading | attached | failed | abandoned
//     created_at      timestamptz         when the table was created
//     attached_at     timestamptz         when it was attached (NULL before)
//
// The row is inserted in the transaction that creates the table (state loading) and turns
// attached in the transaction of the takeover and the ATTACH, so a table is never attached
// without its row saying so, and a table still marked loading belongs to a load that has not
// ended. A unique index on the content of attached loads keeps one content attached once, also
// against two processes. A failed load drops its table and marks the row failed; the next
// start of scree on the folder drops the tables of loads a killed process left (abandoned).
// Nothing else is ever dropped: a partition an operator detached stays, with its row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "tarn/validate.h"
#include "tool/src/error.h"
#include "tool/src/marl_client.h"

namespace scree::history {

// Creates the table and its index when missing (part of the pass's set-up).
tl::expected<void, Error> create(MarlClient& client);

// Runs `body` (returning tl::expected<void, Error>) between BEGIN and COMMIT on the client's
// connection; a failure of the body is rolled back and returned.
template <class Body>
tl::expected<void, Error> in_transaction(MarlClient& client, Body&& body) {
  if (auto begun = client.execute("BEGIN"); !begun) return tl::unexpected(std::move(begun.error()));
  if (auto done = std::forward<Body>(body)(); !done) {
    // Whatever the rollback says, the transaction is over: a failed ROLLBACK means the
    // connection is gone, and the server has then rolled it back itself.
    (void)client.execute("ROLLBACK");
    return done;
  }
  if (auto committed = client.execute("COMMIT"); !committed) return tl::unexpected(std::move(committed.error()));
  return {};
}

// The partition that holds a load of this content, attached before; nullopt when none does.
tl::expected<std::optional<std::string>, Error> attached_table_of(MarlClient& client, const std::string& sha256);

// A load's row as written when its table is created.
struct NewLoad {
  int64_t chunk = 0;
  std::string table_name;
  std::string folder;
  std::string file_name;
  tarn::ContentDigest content;
};

// Inserts the row of a load in state loading; to be run in the transaction of CREATE TABLE,
// after it.
tl::expected<void, Error> record_loading(MarlClient& client, const NewLoad& load);

// Marks the load attached with its row count; to be run in the transaction of the ATTACH.
// MarlExecution when the row is not in state loading (nothing is then to be committed).
tl::expected<void, Error> record_attached(MarlClient& client, int64_t chunk, int64_t rows);

// What drop_unfinished() found and did.
enum class Dropped {
  kTable,     // the load's table existed, unattached, and is dropped
  kGone,      // no table of the load's name and OID exists any more
  kAttached,  // the table is a partition after all: it stays
};

// Ends an unfinished load (state loading) in one transaction: drops its table when it is still
// the load's own (same name and OID) and no partition, and marks the row `state` ("failed",
// "abandoned"). `table` gets the table's name. The one path by which scree drops a table.
tl::expected<Dropped, Error> drop_unfinished(MarlClient& client, int64_t chunk, const std::string& state,
                                             std::string& table);

// An unfinished load of a folder.
struct Unfinished {
  int64_t chunk = 0;
  std::string table_name;
  std::string file_name;
};

// The loads of `folder` still marked loading, oldest first; none when the history does not
// exist yet.
tl::expected<std::vector<Unfinished>, Error> unfinished(MarlClient& client, const std::string& folder);

// At start-up, before the first pass: ends every unfinished load of `folder` (state
// abandoned), each logged at warn level. With the folder's lock held no other process can be
// loading from it, so each of them was left by a process that ended mid-load.
tl::expected<void, Error> drop_abandoned(MarlClient& client, const std::string& folder);

// The name the history gives the watched folder: its real path, or the path made absolute
// when it cannot be resolved.
std::string folder_name(const std::string& csv_directory);

}  // namespace scree::history
