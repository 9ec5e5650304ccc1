// One description per column type: its names in the configuration and in SQL, the shape, size
// and alignment of its datum, its parse function, and the rules that differ between types. How
// a text is read is in the type's own module (types/<type>.h), how a datum's bytes are written
// in serialize.h; both are chosen here.
//
//   kind             SQL name              datum     size  align  text-like  large object
//   kBool            bool                  kByte        1      1
//   kInteger         integer               kInt32       4      4
//   kVarchar         varchar               kBytes   varlena        yes        yes
//   kSmallInt        smallint              kInt16       2      2
//   kBigInt          bigint                kInt64       8      8
//   kReal            real                  kFloat4      4      4
//   kDoublePrecision double precision      kFloat8      8      8
//   kNumeric(PS)     numeric[(p,s)]        kNumeric varlena
//   kOid             oid                   kUint32      4      4
//   k*Serial         smallserial ...       as smallint, integer, bigint; never NULL
//   kVarcharN        varchar(n)            kBytes   varlena                   yes
//   kCharN           char(n)               kBytes   varlena                   yes
//   kText            text                  kBytes   varlena        yes        yes
//   kDate            date                  kInt32       4      4
//   kTimestamp, kTime                      kInt64       8      8
//   kTimeTz          time with time zone   kTimeTz     12      8
//   kUUID            uuid                  kUuid       16      1
//   kBytea           bytea                 kBytes   varlena                   yes
//   kXml             xml                   kBytes   varlena
//
// The table is indexed by PgType::Kind and checked at compile time to hold every kind in
// declaration order, so adding a type is one row here, a parse function and, when its datum
// is of a new shape, one case in each datum writer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "tarn/column_type.h"
#include "tarn/columns.h"
#include "tarn/src/types/parsable_primitive.h"
#include "tarn/value.h"

namespace tarn::types {

// The shape of a value's datum: which PgObject field holds the value and how it is stored.
// The datum writers switch on this, so types that share a shape share their code.
enum class Datum : uint8_t {
  kByte,     // `integer` as one byte (bool: 0 or 1)
  kInt16,    // `integer` as int16
  kInt32,    // `integer` as int32
  kUint32,   // `integer` as uint32
  kInt64,    // `integer` as int64
  kFloat4,   // `real`
  kFloat8,   // `double_precision`
  kTimeTz,   // `integer` as int64 time, then `zone` as int32
  kUuid,     // the 16 bytes of `uuid`
  kNumeric,  // `numeric` as a numeric varlena (format/numeric_bytes.h)
  kBytes,    // `bytes` as a varlena (varlena.h), compressed when the value says so
};

// What may follow a type's name in a column type text (types/ddl.h).
enum class TypeParameters : uint8_t {
  kNone,
  kFormat,   // date and time types: an optional quoted format
  kNumeric,  // an optional (precision[, scale]) after optional blanks
  kFloat,    // an optional (p) after optional blanks
  kLength,   // an optional (n) directly after the name
};

// Reads one non-empty field text into `out` (see parsable_primitive::parse_into).
using ParseFunction = tl::expected<void, parsable_primitive::ParseError> (*)(std::string_view text,
                                                                             const ColumnDescription& column,
                                                                             std::optional<PgObject>& out);

struct TypeDescription {
  PgType::Kind kind;
  // The type's name in generated SQL and messages; a type with parameters adds them
  // (PgType::name).
  std::string_view sql_name;
  // The names a column type text may give the type, tried left to right (empty slots unused),
  // and what may follow them. None for a type that is read as another's parameters:
  // numeric(p,s) under numeric, varchar(n) under varchar.
  std::array<std::string_view, 3> config_names;
  TypeParameters parameters;
  // The value's name in the dump of a tuple that could not be stored (format/tuple_display.h).
  std::string_view value_name;
  // The value's name in its diagnostic form, "Integer(42)" (types/lob.h).
  std::string_view debug_name;
  Datum datum;
  // The datum's size in bytes and its alignment; 0 and 0 for a varlena, whose size follows the
  // value and whose alignment its header (varlena.h).
  uint8_t size;
  uint8_t alignment;
  // A quoted empty field is the empty string rather than NULL.
  bool text_like;
  // A column of the type can be stored as large objects (its values' bytes become the objects).
  bool large_object;
  // The server declares the column NOT NULL whatever the table definition says.
  bool serial;
  // Trailing blanks are padding, not part of the value (bpchar compares without them).
  bool blank_padded;
  // The format a date or time column reads without one configured; null for other types.
  const char* default_format;
  ParseFunction parse;

  bool is_varlena() const { return size == 0; }
};

extern const std::array<TypeDescription, kPgTypeKindCount> kTypeTable;

inline const TypeDescription& describe(PgType::Kind kind) { return kTypeTable[static_cast<size_t>(kind)]; }

}  // namespace tarn::types
