// How every PgObject variant becomes its on-disk datum (the SerializePgObject operations).
//
//   tag  variant          datum                         align   stored size
//     0  Bool             1 byte                            1   1
//     2  SmallInt         int16                             2   2
//     3  Integer          int32                             4   4
//     4  BigInt           int64                             8   8
//   5-7  *Serial          as SmallInt/Integer/BigInt
//     8  Oid              uint32                            4   4
//     9  Real             float4                            4   4
//    10  DoublePrecision  float8                            8   8
//    17  Date             int32 days                        4   4
// 18-19  Timestamp, Time  int64 microseconds                8   8
//    20  TimeTz           int64 time, int32 zone            8   12
//    21  UUID             16 bytes                          1   16
//  byte strings, numeric  varlena (varlena.h)             1|4   data + 1|4
//    23  ByteaCompressed  compressed varlena                4   body + 4
//
// All integers are little-endian. Measuring (stored_size, alignment) and writing
// (write_object) follow the same rules byte for byte: the page code reserves exactly the
// measured length and records it in the line pointer. No alignment padding is written here;
// that is the tuple writer's job (tuple.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "tarn/src/format/cursor.h"
#include "tarn/value.h"

namespace tarn {

namespace detail {

// Per-variant facts in tag order; size 0 marks a varlena, whose size depends on the value.
struct TagInfo {
  uint8_t alignment;
  uint8_t size;
  bool variable;
};
inline constexpr TagInfo kTagInfo[] = {
    {1, 1, false},   // Bool
    {1, 0, true},    // Varchar
    {2, 2, false},   // SmallInt
    {4, 4, false},   // Integer
    {8, 8, false},   // BigInt
    {2, 2, false},   // SmallSerial
    {4, 4, false},   // Serial
    {8, 8, false},   // BigSerial
    {4, 4, false},   // Oid
    {4, 4, false},   // Real
    {8, 8, false},   // DoublePrecision
    {1, 0, true},    // Numeric
    {1, 0, true},    // NumericPS
    {1, 0, true},    // VarcharN
    {1, 0, true},    // CharN
    {1, 0, true},    // Text
    {1, 0, true},    // Xml
    {4, 4, false},   // Date
    {8, 8, false},   // Timestamp
    {8, 8, false},   // Time
    {8, 12, false},  // TimeTz
    {1, 16, false},  // UUID
    {1, 0, true},    // Bytea
    {4, 0, true},    // ByteaCompressed
};
static_assert(std::size(kTagInfo) == static_cast<size_t>(PgObject::Tag::kByteaCompressed) + 1);

inline const TagInfo& tag_info(PgObject::Tag tag) { return kTagInfo[static_cast<size_t>(tag)]; }

}  // namespace detail

// Whether the variant's datum is a varlena (sets HEAP_HASVARWIDTH in a tuple holding it).
inline bool is_variable_length(PgObject::Tag tag) { return detail::tag_info(tag).variable; }

// The display name of the variant: "bool", "varchar", ..., "bytea (compressed)".
std::string_view display_name(PgObject::Tag tag);

// Where and how large the datum is: its alignment (1, 2, 4 or 8) and its length in bytes.
struct Placement {
  size_t alignment;
  size_t size;
};
// The placement of a varlena value (is_variable_length(object.tag)).
Placement varlena_placement(const PgObject& object);
inline Placement placement(const PgObject& object) {
  const detail::TagInfo& info = detail::tag_info(object.tag);
  if (!info.variable) [[likely]] return {info.alignment, info.size};
  return varlena_placement(object);
}
inline size_t stored_size(const PgObject& object) { return placement(object).size; }
inline size_t alignment(const PgObject& object) { return placement(object).alignment; }

// Writes the value's datum at the cursor and advances it by exactly stored_size(object). An
// area that ends early keeps the bytes that fit and yields WriteError.
WriteResult write_object(const PgObject& object, Cursor& cursor);

// The value's bytes as a fresh sequence: little-endian for the fixed-width variants (12 bytes,
// time then zone, for TimeTz), the 16 bytes of a UUID, the digit words of a numeric without
// any header, the stored bytes of a byte string or compressed body without the varlena header.
std::string bytes(const PgObject& object);

// The value's size for the load's limits: its stored size, except for a compressed value,
// whose size is the raw length recorded in its body's size-and-method word. A compressed body
// shorter than that word, or with method bits other than 0 (pglz) and 1 (LZ4), aborts: the
// compressor only produces valid bodies.
uint64_t uncompressed_size(const PgObject& object);

}  // namespace tarn
