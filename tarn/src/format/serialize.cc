/*
 * Turns each PgObject into its on-disk datum. A switch over the datum form from the type table
 * picks the width and cast for fixed-width values, while numerics and byte strings go through the
 * varlena helpers. varlena_placement measures exactly what write_object later writes, so the page
 * code can reserve that length. bytes() yields the same data as a fresh string without any varlena
 * header. uncompressed_size reads a compressed body's raw length from its leading word.
 */
#include "tarn/src/format/serialize.h"

#include <cstring>

#include "tarn/src/format/fatal.h"
#include "tarn/src/format/numeric_bytes.h"
#include "tarn/src/format/varlena.h"

namespace tarn {
namespace {

using Kind = PgType::Kind;
using types::Datum;

// The compressed body's leading word: raw length in bits 0-29, method in bits 30-31
// (varatt.h, VARDATA_COMPRESSED_GET_EXTSIZE / _COMPRESS_METHOD).
constexpr uint32_t kRawSizeMask = 0x3FFFFFFF;
constexpr int kMethodShift = 30;
constexpr uint32_t kMaxKnownMethod = 1;  // 0 pglz, 1 LZ4

// The varlena header (its size chosen by varlena_write_header from the length and the compressed
// flag) goes first; if it does not fit, the body is not attempted.
WriteResult write_pg_str(const std::string& data, Cursor& cursor, bool compressed) {
  if (auto header = varlena_write_header(data.size(), cursor, compressed); !header) return header;
  return cursor.write(data.data(), data.size());
}

template <class T>
std::string le_bytes(T value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

std::string_view display_name(Kind kind) { return types::describe(kind).value_name; }

std::string_view display_name(const PgObject& object) {
  return object.compressed ? "bytea (compressed)" : display_name(object.kind);
}

// Numerics are measured by their data length. A compressed body always takes the 4-byte header and
// 4-byte alignment whatever its size, e.g. a 100-byte body gives {4, 104}. A plain byte string's
// header size and alignment depend on its length.
Placement varlena_placement(const PgObject& object) {
  if (types::describe(object.kind).datum == Datum::kNumeric) {
    const size_t length = types::numeric_data_length(object.numeric);
    return {varlena_alignment(length), length + varlena_header_size(length)};
  }
  if (object.compressed) return {4, object.bytes.size() + kVarlenaHeaderSize};
  const size_t length = object.bytes.size();
  return {varlena_alignment(length), length + varlena_header_size(length)};
}

// Each fixed-width case casts object.integer to the datum's width before writing. TimeTz writes
// time then zone and stops at the first failed write.
WriteResult write_object(const PgObject& object, Cursor& cursor) {
  switch (types::describe(object.kind).datum) {
    case Datum::kByte: return cursor.write_le(static_cast<uint8_t>(object.integer));
    case Datum::kInt16: return cursor.write_le(static_cast<int16_t>(object.integer));
    case Datum::kInt32: return cursor.write_le(static_cast<int32_t>(object.integer));
    case Datum::kUint32: return cursor.write_le(static_cast<uint32_t>(object.integer));
    case Datum::kInt64: return cursor.write_le(object.integer);
    case Datum::kFloat4: return cursor.write_le(object.real);
    case Datum::kFloat8: return cursor.write_le(object.double_precision);
    case Datum::kTimeTz: {
      if (auto time = cursor.write_le(object.integer); !time) return time;
      return cursor.write_le(object.zone);
    }
    case Datum::kUuid: return cursor.write(object.uuid.data(), object.uuid.size());
    case Datum::kNumeric: return types::write_numeric(object.numeric, cursor);
    case Datum::kBytes: return write_pg_str(object.bytes, cursor, object.compressed);
  }
  return {};
}

// Mirrors write_object case by case, but numerics yield only their digit words and byte strings
// only their stored bytes, with no varlena header.
std::string bytes(const PgObject& object) {
  switch (types::describe(object.kind).datum) {
    case Datum::kByte: return le_bytes(static_cast<uint8_t>(object.integer));
    case Datum::kInt16: return le_bytes(static_cast<int16_t>(object.integer));
    case Datum::kInt32: return le_bytes(static_cast<int32_t>(object.integer));
    case Datum::kUint32: return le_bytes(static_cast<uint32_t>(object.integer));
    case Datum::kInt64: return le_bytes(object.integer);
    case Datum::kFloat4: return le_bytes(object.real);
    case Datum::kFloat8: return le_bytes(object.double_precision);
    case Datum::kTimeTz: return le_bytes(object.integer) + le_bytes(object.zone);
    case Datum::kUuid: return std::string(object.uuid.begin(), object.uuid.end());
    case Datum::kNumeric: return types::numeric_digit_bytes(object.numeric);
    case Datum::kBytes: return object.bytes;
  }
  return {};
}

uint64_t uncompressed_size(const PgObject& object) {
  if (!object.compressed) return stored_size(object);
  // The size-and-method word must be present before it is read; memcpy reads it without assuming
  // alignment.
  if (object.bytes.size() < sizeof(uint32_t)) fatal("We are sure the header is valid");
  uint32_t word;
  std::memcpy(&word, object.bytes.data(), sizeof word);
  // word >> 30 is 0 to 3; only 0 and 1 pass. For example, a word with method bits 1 and low bits
  // 5000 returns 5000.
  if ((word >> kMethodShift) > kMaxKnownMethod) fatal("We are sure the header is valid");
  return word & kRawSizeMask;
}

}  // namespace tarn
