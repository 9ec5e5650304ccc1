/*
 * Implements the shared OID pool, the per-column large-object map, the conversion of a row's
 * large-object values into write requests, and a value's diagnostic text. build_write_requests
 * walks one row in column order. For each flagged, present value it takes an OID from the pool,
 * replaces the value with that Oid and moves its bytes into a request. debug_string supplies the
 * text for the error about a value that cannot become an object.
 */
#include "tarn/src/types/lob.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/errors/quote.h"
#include "tarn/src/types/type_table.h"

namespace tarn::types::lob {

tl::expected<uint32_t, Error> SharedFreeOids::take() {
  std::optional<uint32_t> oid;
  {
    // Only the generator call is held under the lock; the error for an exhausted pool is built
    // after the lock is released.
    support::sync::MutexLock lock(mutex_);
    oid = generator_.take();
  }
  if (!oid) return tl::unexpected(Error::out_of_free_lob_oids());
  return *oid;
}

LobMap produce_lob_map(const std::vector<std::string>& lob_columns, const TupleDescription& columns) {
  LobMap map;
  map.reserve(columns.size());
  for (const ColumnDescription& column : columns.columns) {
    // A name listed twice still yields one flag, and a listed name that matches no column adds
    // nothing, so the map always has one entry per column.
    map.push_back(std::find(lob_columns.begin(), lob_columns.end(), column.name) != lob_columns.end());
  }
  return map;
}

}  // namespace tarn::types::lob

namespace tarn::types::lob {

namespace {

// The two leading bytes of every gzip member (RFC 1952, ID1 ID2).
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};

// The value's bytes can become a large object: a byte string of a type that allows it, as it
// came from the file (a compressed body is no object's contents).
bool can_be_large_object(const PgObject& value) { return describe(value.kind).large_object && !value.compressed; }

bool starts_with_gzip_magic(const std::string& data) {
  return data.size() >= 2 && static_cast<unsigned char>(data[0]) == kGzipMagic[0] &&
         static_cast<unsigned char>(data[1]) == kGzipMagic[1];
}

}  // namespace

tl::expected<std::vector<LobWriteRequest>, Error> build_write_requests(std::span<std::optional<PgObject>> values,
                                                                       const LobMap& map, SharedFreeOids* pool,
                                                                       std::optional<uint64_t> bytes_limit,
                                                                       delayed_messages::DelayedMessages& messages) {
  std::vector<LobWriteRequest> requests;
  for (size_t i = 0; i < values.size(); ++i) {
    std::optional<PgObject>& value = values[i];
    // Unflagged columns and NULL values are skipped before any check, so a row with nothing to
    // store as a large object never needs a pool.
    if (!map[i] || !value) continue;
    if (pool == nullptr) return tl::unexpected(Error::lob_oid_generator_absent());
    // The OID is taken before the type check, so a value rejected just below still consumes one
    // OID from the shared pool.
    auto oid = pool->take();
    if (!oid) return tl::unexpected(std::move(oid.error()));
    if (!can_be_large_object(*value)) return tl::unexpected(Error::unsupported_lob_value_type(debug_string(*value)));

    LobWriteRequest request;
    request.oid = *oid;
    // An oversized value keeps its OID and its Oid replacement, but its request has empty data and
    // gzip false; only the message records the dropped bytes.
    if (bytes_limit && value->bytes.size() > *bytes_limit) {
      messages.push(fmt::format("Large object with OID = {} is too large: {}", *oid, value->bytes.size()));
    } else {
      // For example, data "\x1F\x8B..." is marked gzip, while a one-byte value never is.
      request.gzip = starts_with_gzip_magic(value->bytes);
      request.data = std::move(value->bytes);
    }
    *value = PgObject::with_integer(PgType::Kind::kOid, *oid);
    requests.push_back(std::move(request));
  }
  return requests;
}

std::string debug_string(const PgObject& value) {
  const TypeDescription& type = describe(value.kind);
  const std::string_view name = type.debug_name;
  switch (type.datum) {
    // A one-byte datum is shown as a boolean, so any nonzero value prints as true.
    case Datum::kByte: return fmt::format("{}({})", name, value.integer != 0);
    case Datum::kInt16:
    case Datum::kInt32:
    case Datum::kUint32:
    case Datum::kInt64: return fmt::format("{}({})", name, value.integer);
    case Datum::kFloat4: return fmt::format("{}({})", name, value.real);
    case Datum::kFloat8: return fmt::format("{}({})", name, value.double_precision);
    case Datum::kNumeric: {
      // Indexed by the sign's enum value, so these names must follow the order of that
      // enumeration.
      static constexpr const char* kSigns[] = {"Positive", "Negative", "NaN"};
      return fmt::format("{}(NumericData {{ digits: [{}], weight: {}, dscale: {}, sign: {} }})", name,
                         fmt::join(value.numeric.digits, ", "), value.numeric.weight, value.numeric.dscale,
                         kSigns[static_cast<int>(value.numeric.sign)]);
    }
    case Datum::kTimeTz: return fmt::format("{}({}, {})", name, value.integer, value.zone);
    case Datum::kUuid: {
      const auto& u = value.uuid;
      // Groups the sixteen bytes 4-2-2-2-6 and writes each byte as two hex digits, giving the
      // usual 8-4-4-4-12 form.
      return fmt::format("{}({:02x}-{:02x}-{:02x}-{:02x}-{:02x})", name, fmt::join(u.begin(), u.begin() + 4, ""),
                         fmt::join(u.begin() + 4, u.begin() + 6, ""), fmt::join(u.begin() + 6, u.begin() + 8, ""),
                         fmt::join(u.begin() + 8, u.begin() + 10, ""), fmt::join(u.begin() + 10, u.end(), ""));
    }
    case Datum::kBytes:
      // Compressed bytes are shown only by their length, since their contents are not the value's
      // text.
      if (value.compressed) return fmt::format("ByteaCompressed({} bytes)", value.bytes.size());
      return fmt::format("{}({})", name, support::quote_value(value.bytes));
  }
  return "?";
}

}  // namespace tarn::types::lob
