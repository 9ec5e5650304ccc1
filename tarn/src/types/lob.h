// Large objects: the pool of one load's free OIDs shared by its workers, the map of the columns
// stored as large objects, and the write requests that turn a row's large-object values into
// OIDs (the pages themselves are written by pipeline/lob_pages.h; the configured pool and the
// large-object error are in tarn/free_oids.h).
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "support/sync/mutex.h"
#include "tarn/columns.h"
#include "tarn/delayed_messages.h"
#include "tarn/free_oids.h"
#include "tarn/value.h"

namespace tarn::types::lob {

// The pool of one load, taken from by all its workers. Thread-safe.
class SharedFreeOids {
 public:
  explicit SharedFreeOids(FreeOidsGenerator generator) : generator_(std::move(generator)) {}

  // The next free OID, or OutOfFreeLobOids.
  tl::expected<uint32_t, Error> take();

 private:
  support::sync::Mutex mutex_;
  FreeOidsGenerator generator_ GUARDED_BY(mutex_);
};

// One flag per column of `columns`: set when its name is, byte for byte, one of `lob_columns`.
LobMap produce_lob_map(const std::vector<std::string>& lob_columns, const TupleDescription& columns);

// One large object to write into the large-object relation.
struct LobWriteRequest {
  std::string data;  // the object's bytes, or a gzip stream of them
  uint32_t oid = 0;
  bool gzip = false;  // `data` is gzip-compressed and is decompressed while it is written

  bool operator==(const LobWriteRequest&) const = default;
};

// The large objects of one row. For each column flagged in `map` whose value is present, in
// column order: takes the next OID from `pool`, checks that the value is a byte string
// (Varchar, VarcharN, CharN, Text or Bytea; any other value fails with UnsupportedLobValueType,
// its OID used up), turns the value into that Oid and moves its bytes into a request. A value
// longer than `bytes_limit` is written without data, with a line in `messages`; data of at least
// two bytes that starts with the gzip magic 1F 8B is marked gzip. Fails with
// LobOidGeneratorAbsent when there is no pool, OutOfFreeLobOids when it is used up.
// REQUIRES: map.size() == values.size().
tl::expected<std::vector<LobWriteRequest>, Error> build_write_requests(std::span<std::optional<PgObject>> values,
                                                                       const LobMap& map, SharedFreeOids* pool,
                                                                       std::optional<uint64_t> bytes_limit,
                                                                       delayed_messages::DelayedMessages& messages);

// The value's diagnostic form, as UnsupportedLobValueType shows it: the variant and its
// payload, Integer(42), Uuid(00112233-...), Numeric(...).
std::string debug_string(const PgObject& value);

}  // namespace tarn::types::lob
