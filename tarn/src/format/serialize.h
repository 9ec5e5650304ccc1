// How every PgObject value becomes its on-disk datum (the SerializePgObject operations).
//
//   datum shape          stored as                 align   stored size
//   kByte                1 byte                        1   1
//   kInt16               int16                         2   2
//   kInt32               int32                         4   4
//   kUint32              uint32                        4   4
//   kInt64               int64                         8   8
//   kFloat4              float4                        4   4
//   kFloat8              float8                        8   8
//   kTimeTz              int64 time, int32 zone        8   12
//   kUuid                16 bytes                      1   16
//   kNumeric             numeric varlena             1|4   data + 1|4
//   kBytes               varlena (varlena.h)         1|4   data + 1|4
//   kBytes, compressed   compressed varlena            4   body + 4
//
// Which shape each column type has is in its row of types/type_table.h.
//
// All integers are little-endian. Measuring (stored_size, alignment) and writing
// (write_object) follow the same rules byte for byte: the page code reserves exactly the
// measured length and records it in the line pointer. No alignment padding is written here;
// that is the tuple writer's job (tuple.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tarn/src/format/cursor.h"
#include "tarn/src/types/type_table.h"
#include "tarn/value.h"

namespace tarn {

// Whether the type's datum is a varlena (sets HEAP_HASVARWIDTH in a tuple holding it).
inline bool is_variable_length(PgType::Kind kind) { return types::describe(kind).is_varlena(); }

// The display name of a value of the type: "bool", "varchar", "doubleprecision", ...
std::string_view display_name(PgType::Kind kind);
// The same for one value: "bytea (compressed)" for a compressed one.
std::string_view display_name(const PgObject& object);

// Where and how large the datum is: its alignment (1, 2, 4 or 8) and its length in bytes.
struct Placement {
  size_t alignment;
  size_t size;
};
// The placement of a varlena value (is_variable_length(object.kind)).
Placement varlena_placement(const PgObject& object);
inline Placement placement(const PgObject& object) {
  const types::TypeDescription& type = types::describe(object.kind);
  if (!type.is_varlena()) [[likely]]
    return {type.alignment, type.size};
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
