#include "tarn/src/types/lob.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/errors/quote.h"

namespace tarn::types::lob {


tl::expected<uint32_t, Error> SharedFreeOids::take() {
  std::optional<uint32_t> oid;
  {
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
    map.push_back(std::find(lob_columns.begin(), lob_columns.end(), column.name) != lob_columns.end());
  }
  return map;
}

}  // namespace tarn::types::lob

namespace tarn::types::lob {

namespace {

using Tag = PgObject::Tag;

// The two leading bytes of every gzip member (RFC 1952, ID1 ID2).
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};

bool can_be_large_object(Tag tag) {
  switch (tag) {
    case Tag::kVarchar:
    case Tag::kVarcharN:
    case Tag::kCharN:
    case Tag::kText:
    case Tag::kBytea: return true;
    default: return false;
  }
}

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
    if (!map[i] || !value) continue;
    if (pool == nullptr) return tl::unexpected(Error::lob_oid_generator_absent());
    auto oid = pool->take();
    if (!oid) return tl::unexpected(std::move(oid.error()));
    if (!can_be_large_object(value->tag)) return tl::unexpected(Error::unsupported_lob_value_type(debug_string(*value)));

    LobWriteRequest request;
    request.oid = *oid;
    if (bytes_limit && value->bytes.size() > *bytes_limit) {
      messages.push(fmt::format("Large object with OID = {} is too large: {}", *oid, value->bytes.size()));
    } else {
      request.gzip = starts_with_gzip_magic(value->bytes);
      request.data = std::move(value->bytes);
    }
    *value = PgObject::with_integer(Tag::kOid, *oid);
    requests.push_back(std::move(request));
  }
  return requests;
}

std::string debug_string(const PgObject& value) {
  switch (value.tag) {
    case Tag::kBool: return fmt::format("Bool({})", value.integer != 0);
    case Tag::kSmallInt: return fmt::format("SmallInt({})", value.integer);
    case Tag::kInteger: return fmt::format("Integer({})", value.integer);
    case Tag::kBigInt: return fmt::format("BigInt({})", value.integer);
    case Tag::kSmallSerial: return fmt::format("SmallSerial({})", value.integer);
    case Tag::kSerial: return fmt::format("Serial({})", value.integer);
    case Tag::kBigSerial: return fmt::format("BigSerial({})", value.integer);
    case Tag::kOid: return fmt::format("Oid({})", value.integer);
    case Tag::kReal: return fmt::format("Real({})", value.real);
    case Tag::kDoublePrecision: return fmt::format("DoublePrecision({})", value.double_precision);
    case Tag::kNumeric:
    case Tag::kNumericPS: {
      static constexpr const char* kSigns[] = {"Positive", "Negative", "NaN"};
      return fmt::format("{}(NumericData {{ digits: [{}], weight: {}, dscale: {}, sign: {} }})",
                         value.tag == Tag::kNumeric ? "Numeric" : "NumericPS", fmt::join(value.numeric.digits, ", "),
                         value.numeric.weight, value.numeric.dscale, kSigns[static_cast<int>(value.numeric.sign)]);
    }
    case Tag::kDate: return fmt::format("Date({})", value.integer);
    case Tag::kTimestamp: return fmt::format("Timestamp({})", value.integer);
    case Tag::kTime: return fmt::format("Time({})", value.integer);
    case Tag::kTimeTz: return fmt::format("TimeTz({}, {})", value.integer, value.zone);
    case Tag::kUUID: {
      const auto& u = value.uuid;
      return fmt::format("UUID({:02x}-{:02x}-{:02x}-{:02x}-{:02x})", fmt::join(u.begin(), u.begin() + 4, ""),
                         fmt::join(u.begin() + 4, u.begin() + 6, ""), fmt::join(u.begin() + 6, u.begin() + 8, ""),
                         fmt::join(u.begin() + 8, u.begin() + 10, ""), fmt::join(u.begin() + 10, u.end(), ""));
    }
    case Tag::kVarchar: return "Varchar(" + support::quote(value.bytes) + ")";
    case Tag::kVarcharN: return "VarcharN(" + support::quote(value.bytes) + ")";
    case Tag::kCharN: return "CharN(" + support::quote(value.bytes) + ")";
    case Tag::kText: return "Text(" + support::quote(value.bytes) + ")";
    case Tag::kXml: return "Xml(" + support::quote(value.bytes) + ")";
    case Tag::kBytea: return "Bytea(" + support::quote(value.bytes) + ")";
    case Tag::kByteaCompressed: return fmt::format("ByteaCompressed({} bytes)", value.bytes.size());
  }
  return "?";
}

}  // namespace tarn::types::lob
