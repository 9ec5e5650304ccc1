#include "tarn/src/format/serialize.h"

#include <cstring>

#include "tarn/src/fatal.h"
#include "tarn/src/format/numeric_bytes.h"
#include "tarn/src/format/varlena.h"

namespace tarn {
namespace {

using Tag = PgObject::Tag;

// The compressed body's leading word: raw length in bits 0-29, method in bits 30-31
// (varatt.h, VARDATA_COMPRESSED_GET_EXTSIZE / _COMPRESS_METHOD).
constexpr uint32_t kRawSizeMask = 0x3FFFFFFF;
constexpr int kMethodShift = 30;
constexpr uint32_t kMaxKnownMethod = 1;  // 0 pglz, 1 LZ4

WriteResult write_pg_str(const std::string& data, Cursor& cursor, bool compressed) {
  if (auto header = varlena_write_header(data.size(), cursor, compressed); !header) return header;
  return cursor.write(data.data(), data.size());
}

template <class T>
std::string le_bytes(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

std::string_view display_name(Tag tag) {
  switch (tag) {
    case Tag::kBool: return "bool";
    case Tag::kVarchar: return "varchar";
    case Tag::kSmallInt: return "smallint";
    case Tag::kInteger: return "integer";
    case Tag::kBigInt: return "bigint";
    case Tag::kSmallSerial: return "smallserial";
    case Tag::kSerial: return "serial";
    case Tag::kBigSerial: return "bigserial";
    case Tag::kOid: return "oid";
    case Tag::kReal: return "real";
    case Tag::kDoublePrecision: return "doubleprecision";
    case Tag::kNumeric: return "numeric";
    case Tag::kNumericPS: return "numeric_ps";
    case Tag::kVarcharN: return "varcharN";
    case Tag::kCharN: return "charN";
    case Tag::kText: return "text";
    case Tag::kXml: return "xml";
    case Tag::kDate: return "date";
    case Tag::kTimestamp: return "timestamp";
    case Tag::kTime: return "time";
    case Tag::kTimeTz: return "time with time zone";
    case Tag::kUUID: return "uuid";
    case Tag::kBytea: return "bytea";
    case Tag::kByteaCompressed: return "bytea (compressed)";
  }
  return "?";
}

Placement varlena_placement(const PgObject& object) {
  switch (object.tag) {
    case Tag::kNumeric:
    case Tag::kNumericPS: {
      const size_t length = types::numeric_data_length(object.numeric);
      return {varlena_alignment(length), length + varlena_header_size(length)};
    }
    case Tag::kByteaCompressed: return {4, object.bytes.size() + kVarlenaHeaderSize};
    default: {  // the byte strings
      const size_t length = object.bytes.size();
      return {varlena_alignment(length), length + varlena_header_size(length)};
    }
  }
}

WriteResult write_object(const PgObject& object, Cursor& cursor) {
  switch (object.tag) {
    case Tag::kBool: return cursor.write_le(static_cast<uint8_t>(object.integer));
    case Tag::kSmallInt:
    case Tag::kSmallSerial: return cursor.write_le(static_cast<int16_t>(object.integer));
    case Tag::kInteger:
    case Tag::kSerial:
    case Tag::kDate: return cursor.write_le(static_cast<int32_t>(object.integer));
    case Tag::kOid: return cursor.write_le(static_cast<uint32_t>(object.integer));
    case Tag::kReal: return cursor.write_le(object.real);
    case Tag::kBigInt:
    case Tag::kBigSerial:
    case Tag::kTimestamp:
    case Tag::kTime: return cursor.write_le(object.integer);
    case Tag::kDoublePrecision: return cursor.write_le(object.double_precision);
    case Tag::kTimeTz: {
      if (auto time = cursor.write_le(object.integer); !time) return time;
      return cursor.write_le(object.zone);
    }
    case Tag::kUUID: return cursor.write(object.uuid.data(), object.uuid.size());
    case Tag::kNumeric:
    case Tag::kNumericPS: return types::write_numeric(object.numeric, cursor);
    case Tag::kVarchar:
    case Tag::kVarcharN:
    case Tag::kCharN:
    case Tag::kText:
    case Tag::kXml:
    case Tag::kBytea: return write_pg_str(object.bytes, cursor, false);
    case Tag::kByteaCompressed: return write_pg_str(object.bytes, cursor, true);
  }
  return {};
}

std::string bytes(const PgObject& object) {
  switch (object.tag) {
    case Tag::kBool: return le_bytes(static_cast<uint8_t>(object.integer));
    case Tag::kSmallInt:
    case Tag::kSmallSerial: return le_bytes(static_cast<int16_t>(object.integer));
    case Tag::kInteger:
    case Tag::kSerial:
    case Tag::kDate: return le_bytes(static_cast<int32_t>(object.integer));
    case Tag::kOid: return le_bytes(static_cast<uint32_t>(object.integer));
    case Tag::kReal: return le_bytes(object.real);
    case Tag::kBigInt:
    case Tag::kBigSerial:
    case Tag::kTimestamp:
    case Tag::kTime: return le_bytes(object.integer);
    case Tag::kDoublePrecision: return le_bytes(object.double_precision);
    case Tag::kTimeTz: return le_bytes(object.integer) + le_bytes(object.zone);
    case Tag::kUUID: return std::string(object.uuid.begin(), object.uuid.end());
    case Tag::kNumeric:
    case Tag::kNumericPS: return types::numeric_digit_bytes(object.numeric);
    case Tag::kVarchar:
    case Tag::kVarcharN:
    case Tag::kCharN:
    case Tag::kText:
    case Tag::kXml:
    case Tag::kBytea:
    case Tag::kByteaCompressed: return object.bytes;
  }
  return {};
}

uint64_t uncompressed_size(const PgObject& object) {
  if (object.tag != Tag::kByteaCompressed) return stored_size(object);
  if (object.bytes.size() < sizeof(uint32_t)) fatal("We are sure the header is valid");
  uint32_t word;
  std::memcpy(&word, object.bytes.data(), sizeof word);
  if ((word >> kMethodShift) > kMaxKnownMethod) fatal("We are sure the header is valid");
  return word & kRawSizeMask;
}

}  // namespace tarn
