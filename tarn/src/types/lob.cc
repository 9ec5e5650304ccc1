#include "tarn/src/types/lob.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/errors/quote.h"
#include "tarn/src/config/deserialize.h"
#include "tarn/src/types/type_table.h"

namespace tarn::types::lob {

using support::yaml::Node;
namespace deserialize = config::deserialize;

std::string Error::message() const {
  switch (kind_) {
    case Kind::kOutOfFreeLobOids: return "Out of free lob oids";
    case Kind::kLobOidGeneratorAbsent: return "Lob Oid Generator not supplied";
    case Kind::kOpenFreeOidsFile: return "Could not open Free LOB Oids file";
    case Kind::kParseFreeLobOidsConf: return "Could not read free LOB Oids config";
    case Kind::kReadFreeLobOidsConf: return "Could not read Free LOB Oids config";
    case Kind::kUnsupportedLobValueType: return "Unsupported value type intedned for LOB: " + value_;
  }
  return {};
}

support::yaml::Result<FreeOidsGenerator> FreeOidsGenerator::from_yaml(const Node& node) {
  std::deque<OidRange> oids;
  const auto read_range = [&oids](const Node& item) -> support::yaml::Result<void> {
    OidRange range;
    auto read = deserialize::read_record(item, "struct OidRange",
                                         {deserialize::into("start", true, range.start, support::yaml::read_u32),
                                          deserialize::into("end", true, range.end, support::yaml::read_u32)},
                                         deserialize::UnknownKeys::kDeny);
    if (!read) return read;
    oids.push_back(range);
    return {};
  };
  auto read = deserialize::read_record(
      node, "struct FreeOidsGenerator",
      {{"oids", true, [&read_range](const Node& value) -> support::yaml::Result<void> {
          if (value.kind != Node::Kind::kSequence) {
            return tl::unexpected(support::yaml::invalid_type(value, "a sequence"));
          }
          for (const Node& item : value.items) {
            if (auto range = read_range(item); !range) return range;
          }
          return {};
        }}});
  if (!read) return tl::unexpected(read.error());
  return FreeOidsGenerator(std::move(oids));
}

support::yaml::Result<FreeOidsGenerator> FreeOidsGenerator::from_yaml_text(std::string_view text) {
  auto document = support::yaml::parse_document(text);
  if (!document) return tl::unexpected(document.error());
  return from_yaml(*document);
}

tl::expected<FreeOidsGenerator, Error> FreeOidsGenerator::from_file(const std::string& path) {
  auto text = deserialize::read_text_file(path);
  if (!text) {
    return tl::unexpected(text.error().stage == deserialize::FileFailure::Stage::kOpen
                              ? Error::open_free_oids_file(text.error().error)
                              : Error::read_free_lob_oids_conf(text.error().error));
  }
  auto generator = from_yaml_text(*text);
  if (!generator) return tl::unexpected(Error::parse_free_lob_oids_conf(support::share(generator.error())));
  return std::move(*generator);
}

std::optional<uint32_t> FreeOidsGenerator::take() {
  while (!oids_.empty()) {
    const OidRange range = oids_.front();
    oids_.pop_front();
    if (range.start > range.end) continue;
    // start < end also keeps start + 1 from wrapping when end is the largest OID.
    if (range.start < range.end) oids_.push_front(OidRange{range.start + 1, range.end});
    return range.start;
  }
  return std::nullopt;
}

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

// The two leading bytes of every gzip member (RFC 1952, ID1 ID2).
constexpr unsigned char kGzipMagic[] = {0x1F, 0x8B};

// The value's bytes can become a large object: a byte string of a type that allows it, as it
// came from the file (a compressed body is no object's contents).
bool can_be_large_object(const PgObject& value) {
  return describe(value.kind).large_object && !value.compressed;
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
    if (!can_be_large_object(*value)) return tl::unexpected(Error::unsupported_lob_value_type(debug_string(*value)));

    LobWriteRequest request;
    request.oid = *oid;
    if (bytes_limit && value->bytes.size() > *bytes_limit) {
      messages.push(fmt::format("Large object with OID = {} is too large: {}", *oid, value->bytes.size()));
    } else {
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
    case Datum::kByte: return fmt::format("{}({})", name, value.integer != 0);
    case Datum::kInt16:
    case Datum::kInt32:
    case Datum::kUint32:
    case Datum::kInt64: return fmt::format("{}({})", name, value.integer);
    case Datum::kFloat4: return fmt::format("{}({})", name, value.real);
    case Datum::kFloat8: return fmt::format("{}({})", name, value.double_precision);
    case Datum::kNumeric: {
      static constexpr const char* kSigns[] = {"Positive", "Negative", "NaN"};
      return fmt::format("{}(NumericData {{ digits: [{}], weight: {}, dscale: {}, sign: {} }})", name,
                         fmt::join(value.numeric.digits, ", "), value.numeric.weight, value.numeric.dscale,
                         kSigns[static_cast<int>(value.numeric.sign)]);
    }
    case Datum::kTimeTz: return fmt::format("{}({}, {})", name, value.integer, value.zone);
    case Datum::kUuid: {
      const auto& u = value.uuid;
      return fmt::format("{}({:02x}-{:02x}-{:02x}-{:02x}-{:02x})", name, fmt::join(u.begin(), u.begin() + 4, ""),
                         fmt::join(u.begin() + 4, u.begin() + 6, ""), fmt::join(u.begin() + 6, u.begin() + 8, ""),
                         fmt::join(u.begin() + 8, u.begin() + 10, ""), fmt::join(u.begin() + 10, u.end(), ""));
    }
    case Datum::kBytes:
      if (value.compressed) return fmt::format("ByteaCompressed({} bytes)", value.bytes.size());
      return fmt::format("{}({})", name, support::quote(value.bytes));
  }
  return "?";
}

}  // namespace tarn::types::lob
