/*
 * Holds kTypeTable, one TypeDescription per PgType::Kind: names, parameters, storage shape, size,
 * alignment, flags and the parse function for field text. Every parse function shares one
 * signature. On success it writes into the caller's optional PgObject through slot. On failure it
 * returns a ParseError naming the column, built by value_error from a plain cause or by
 * field_error from a types::Error already built by the type's own reader. Rows are written with
 * positional builders (fixed, serial, dated, byte_string, numeric_type). Two static_asserts check
 * at compile time that rows sit in kind order and that sizes match their datum shapes.
 */
#include "tarn/src/types/type_table.h"

#include <cstdint>
#include <string>

#include "tarn/src/types/date.h"
#include "tarn/src/types/error.h"
#include "tarn/src/types/integers.h"
#include "tarn/src/types/numeric.h"
#include "tarn/src/types/time.h"
#include "tarn/src/types/timestamp.h"
#include "tarn/src/types/varchars.h"
#include "tarn/src/types/xml.h"

namespace tarn::types {
namespace {

using Kind = PgType::Kind;
using parsable_primitive::ParseError;
using Result = tl::expected<void, ParseError>;

// The object in `out` for a new value of `kind`, created when `out` holds none.
PgObject& slot(std::optional<PgObject>& out, Kind kind) {
  // An existing object is reused and only its kind is reset. Other fields keep whatever earlier
  // values left, and each parser overwrites only the fields it sets.
  if (!out) out.emplace();
  out->kind = kind;
  return *out;
}

// For causes that are not yet a types::Error: the cause is wrapped into ParseValue with the
// column's type and the text, then into a field error carrying the column name.
tl::unexpected<ParseError> value_error(support::ErrorPtr cause, std::string_view text,
                                       const ColumnDescription& column) {
  return tl::unexpected(
      ParseError::parse_field_value(Error::parse_value(std::move(cause), column.pg_type, text), column.name));
}

// For errors the type's own reader already built as types::Error (date, time, timestamp), which
// carry their type and format; only the column name is added.
tl::unexpected<ParseError> field_error(Error error, const ColumnDescription& column) {
  return tl::unexpected(ParseError::parse_field_value(std::move(error), column.name));
}

Result parse_bool(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = parsable_primitive::detail::parse_bool(text);
  // A refused bool text is reported as an unsupported identifier, not as ParseValue.
  if (!value) return field_error(Error::unsupported_bool_identifier(text), column);
  // The bool is stored in the integer field as 1 or 0.
  slot(out, Kind::kBool).integer = *value ? 1 : 0;
  return {};
}

// The integer and serial types and oid: T is the range the type holds.
template <class T, Kind kKind>
Result parse_integer(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  // The range check is integers::parse<T>'s. oid reads as uint32_t, and each serial kind reads
  // with its plain integer's width.
  auto value = integers::parse<T>(text);
  if (!value) return value_error(support::share(value.error()), text, column);
  slot(out, kKind).integer = *value;
  return {};
}

Result parse_real(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = parsable_primitive::detail::parse_real(text);
  if (!value) return value_error(support::share(value.error()), text, column);
  slot(out, Kind::kReal).real = *value;
  return {};
}

Result parse_double(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = parsable_primitive::detail::parse_double(text);
  if (!value) return value_error(support::share(value.error()), text, column);
  slot(out, Kind::kDoublePrecision).double_precision = *value;
  return {};
}

// numeric and numeric(p,s): the column's type carries the precision and scale.
template <Kind kKind>
Result parse_numeric(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  PgObject& object = slot(out, kKind);
  // The numeric reader writes straight into the object, so slot runs first. If parsing fails, out
  // has already been given kind kKind. The column type supplies the precision and scale.
  auto done = numeric::parse_into(text, column.pg_type, object.numeric);
  if (!done) return value_error(support::share(std::move(done.error())), text, column);
  return {};
}

// The byte strings. varchar(n) and char(n) count characters against their length; char(n)
// pads with blanks up to it.
template <Kind kKind>
Result parse_string(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  // The server's text types end at a NUL byte: a value holding one is stored whole but prints,
  // compares and measures as its text before the NUL, so it would read back as something other
  // than what the file holds. The server's own input refuses such text, and so does the loader.
  // bytea holds any bytes.
  if (kKind != Kind::kBytea && text.find('\0') != std::string_view::npos) {
    // This check comes before the length check and before slot, so refused text leaves out
    // untouched.
    return value_error(support::share(support::TextError("text holds a NUL byte (0x00)")), text, column);
  }
  size_t pad = 0;
  if constexpr (kKind == Kind::kVarcharN || kKind == Kind::kCharN) {
    // Length is counted in characters, not bytes, as the comment above the template says.
    const size_t chars = varchars::count_chars(text);
    const uint64_t maximal = column.pg_type.length;
    // For example, varchar(3) with "abcd" gives chars 4 > 3 and is refused with varchars::Error(3,
    // 4).
    if (chars > maximal) return value_error(support::share(varchars::Error(maximal, chars)), text, column);
    // char(5) with "ab" gives pad 3, so "ab   " is stored. varchar(n) keeps pad 0.
    if (kKind == Kind::kCharN) pad = maximal - chars;
  }
  PgObject& object = slot(out, kKind);
  // The flag is reset on every bytea value because slot may hand back an object a previous value
  // marked otherwise.
  if constexpr (kKind == Kind::kBytea) object.compressed = false;
  std::string& bytes = object.bytes;
  // Without padding the text is copied as is; with padding, one reserve covers text and blanks so
  // the append does not reallocate.
  if (pad == 0) {
    bytes.assign(text);
    return {};
  }
  bytes.reserve(text.size() + pad);
  bytes.assign(text);
  bytes.append(pad, ' ');
  return {};
}

Result parse_xml(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  // The NUL check and storing happen first. If the content check then fails, out already holds the
  // text with kind kXml.
  if (auto stored = parse_string<Kind::kXml>(text, column, out); !stored) return stored;
  // Stored only as XML content the server's xml input takes, or a dump would not restore.
  if (auto checked = xml::check_content(text); !checked) {
    return value_error(support::share(std::move(checked.error())), text, column);
  }
  return {};
}

Result parse_uuid(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = parsable_primitive::detail::parse_uuid(text);
  // A refused uuid text is wrapped as ParseValue with the column's type.
  if (!value) return value_error(support::share(std::move(value.error())), text, column);
  slot(out, Kind::kUUID).uuid = *value;
  return {};
}

Result parse_date(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  // The column's format is passed through, so a date column with its own pattern reads with it.
  auto value = date::Date::try_parse(text, column.pg_type.format);
  if (!value) return field_error(std::move(value.error()), column);
  slot(out, Kind::kDate).integer = value->days;
  return {};
}

Result parse_timestamp(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = timestamp::Timestamp::try_parse(text, column.pg_type.format);
  if (!value) return field_error(std::move(value.error()), column);
  // A timestamp is stored as microseconds since 2000-01-01 in the integer field, infinities
  // included.
  slot(out, Kind::kTimestamp).integer = value->microseconds;
  return {};
}

Result parse_time(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = time::Time::try_parse(text, column.pg_type.format);
  if (!value) return field_error(std::move(value.error()), column);
  // A time is stored as microseconds since midnight in the integer field.
  slot(out, Kind::kTime).integer = value->microseconds;
  return {};
}

Result parse_timetz(std::string_view text, const ColumnDescription& column, std::optional<PgObject>& out) {
  auto value = time::TimeTz::try_parse(text, column.pg_type.format);
  if (!value) return field_error(std::move(value.error()), column);
  // A time with zone fills two fields: microseconds in integer and seconds west of UTC in zone.
  PgObject& object = slot(out, Kind::kTimeTz);
  object.integer = value->microseconds;
  object.zone = value->zone;
  return {};
}

// Row builders, so that each row below reads as the facts of its type.
using Names = std::array<std::string_view, 3>;

// A fixed-size type with no parameters. The aggregate is filled by position, so every builder's
// list must follow TypeDescription's field order.
constexpr TypeDescription fixed(Kind kind, std::string_view sql_name, Names config_names, std::string_view value_name,
                                std::string_view debug_name, Datum datum, uint8_t size, uint8_t alignment,
                                ParseFunction parse) {
  return {kind,       sql_name,   config_names, TypeParameters::kNone,
          value_name, debug_name, datum,        size,
          alignment,  false,      false,        false,
          false,      nullptr,    parse};
}

// A serial row copies its plain integer row's datum, size, alignment and parameters, then replaces
// the names, the parse function and the serial flag. Its value_name is the SQL name itself.
constexpr TypeDescription serial(TypeDescription plain, Kind kind, std::string_view name, Names config_names,
                                 std::string_view debug_name, ParseFunction parse) {
  plain.kind = kind;
  plain.sql_name = name;
  plain.config_names = config_names;
  plain.value_name = name;
  plain.debug_name = debug_name;
  plain.serial = true;
  plain.parse = parse;
  return plain;
}

// A date or time type: a format may follow its name, `default_format` when none does.
constexpr TypeDescription dated(TypeDescription plain, const char* default_format) {
  // Only the parameter kind and default format change, so a date or time row keeps everything
  // fixed set.
  plain.parameters = TypeParameters::kFormat;
  plain.default_format = default_format;
  return plain;
}

// These flags are combined with | in the rows: char(n) passes kLargeObject | kBlankPadded = 6, and
// each bit lands in its own bool field.
enum StringTraits : unsigned { kNone = 0, kTextLike = 1, kLargeObject = 2, kBlankPadded = 4 };

constexpr TypeDescription byte_string(Kind kind, std::string_view sql_name, Names config_names,
                                      TypeParameters parameters, std::string_view value_name,
                                      std::string_view debug_name, unsigned traits, ParseFunction parse) {
  // Byte strings have no fixed size: size and alignment stay 0, as sizes_match_datums requires for
  // Datum::kBytes.
  return {kind,
          sql_name,
          config_names,
          parameters,
          value_name,
          debug_name,
          Datum::kBytes,
          0,
          0,
          (traits & kTextLike) != 0,
          (traits & kLargeObject) != 0,
          false,
          (traits & kBlankPadded) != 0,
          nullptr,
          parse};
}

// Both numeric kinds print "numeric". Size and alignment are 0 because Datum::kNumeric has no
// fixed shape.
constexpr TypeDescription numeric_type(Kind kind, Names config_names, std::string_view value_name,
                                       std::string_view debug_name, ParseFunction parse) {
  return {kind,
          "numeric",
          config_names,
          TypeParameters::kNumeric,
          value_name,
          debug_name,
          Datum::kNumeric,
          0,
          0,
          false,
          false,
          false,
          false,
          nullptr,
          parse};
}

// The three integer rows are named so that the serial rows below can copy them.
constexpr TypeDescription kSmallIntType =
    fixed(Kind::kSmallInt, "smallint", {"smallint", "int2"}, "smallint", "SmallInt", Datum::kInt16, 2, 2,
          parse_integer<int16_t, Kind::kSmallInt>);
constexpr TypeDescription kIntegerType = fixed(Kind::kInteger, "integer", {"integer", "int4", "int"}, "integer",
                                               "Integer", Datum::kInt32, 4, 4, parse_integer<int32_t, Kind::kInteger>);
constexpr TypeDescription kBigIntType = fixed(Kind::kBigInt, "bigint", {"bigint", "int8"}, "bigint", "BigInt",
                                              Datum::kInt64, 8, 8, parse_integer<int64_t, Kind::kBigInt>);

}  // namespace

// The row order must match Kind's declaration order. The sizes must match each datum: time with
// time zone takes 12 bytes aligned to 8, and uuid takes 16 aligned to 1.
constexpr std::array<TypeDescription, kPgTypeKindCount> kTypeTable = {
    fixed(Kind::kBool, "bool", {"boolean", "bool"}, "bool", "Bool", Datum::kByte, 1, 1, parse_bool),
    kIntegerType,
    byte_string(Kind::kVarchar, "varchar", {"varchar", "character varying"}, TypeParameters::kLength, "varchar",
                "Varchar", kTextLike | kLargeObject, parse_string<Kind::kVarchar>),
    kSmallIntType,
    kBigIntType,
    fixed(Kind::kReal, "real", {"real", "float4"}, "real", "Real", Datum::kFloat4, 4, 4, parse_real),
    fixed(Kind::kDoublePrecision, "double precision", {"float8", "double precision"}, "doubleprecision",
          "DoublePrecision", Datum::kFloat8, 8, 8, parse_double),
    numeric_type(Kind::kNumeric, {"numeric", "decimal", "dec"}, "numeric", "Numeric", parse_numeric<Kind::kNumeric>),
    numeric_type(Kind::kNumericPS, {}, "numeric_ps", "NumericPS", parse_numeric<Kind::kNumericPS>),
    fixed(Kind::kOid, "oid", {"oid"}, "oid", "Oid", Datum::kUint32, 4, 4, parse_integer<uint32_t, Kind::kOid>),
    serial(kSmallIntType, Kind::kSmallSerial, "smallserial", {"smallserial", "serial2"}, "SmallSerial",
           parse_integer<int16_t, Kind::kSmallSerial>),
    serial(kIntegerType, Kind::kSerial, "serial", {"serial4", "serial"}, "Serial",
           parse_integer<int32_t, Kind::kSerial>),
    serial(kBigIntType, Kind::kBigSerial, "bigserial", {"bigserial", "serial8"}, "BigSerial",
           parse_integer<int64_t, Kind::kBigSerial>),
    byte_string(Kind::kVarcharN, "varchar", {}, TypeParameters::kLength, "varcharN", "VarcharN", kLargeObject,
                parse_string<Kind::kVarcharN>),
    byte_string(Kind::kCharN, "char", {"character", "char"}, TypeParameters::kLength, "charN", "CharN",
                kLargeObject | kBlankPadded, parse_string<Kind::kCharN>),
    byte_string(Kind::kText, "text", {"text"}, TypeParameters::kNone, "text", "Text", kTextLike | kLargeObject,
                parse_string<Kind::kText>),
    dated(fixed(Kind::kDate, "date", {"date"}, "date", "Date", Datum::kInt32, 4, 4, parse_date), kDefaultDateFormat),
    dated(fixed(Kind::kTimestamp, "timestamp", {"timestamp"}, "timestamp", "Timestamp", Datum::kInt64, 8, 8,
                parse_timestamp),
          kDefaultTimestampFormat),
    dated(
        fixed(Kind::kTime, "time", {"time without time zone", "time"}, "time", "Time", Datum::kInt64, 8, 8, parse_time),
        kDefaultTimeFormat),
    dated(fixed(Kind::kTimeTz, "time with time zone", {"time with time zone"}, "time with time zone", "TimeTz",
                Datum::kTimeTz, 12, 8, parse_timetz),
          kDefaultTimeTzFormat),
    fixed(Kind::kUUID, "uuid", {"uuid"}, "uuid", "UUID", Datum::kUuid, 16, 1, parse_uuid),
    byte_string(Kind::kBytea, "bytea", {"bytea"}, TypeParameters::kNone, "bytea", "Bytea", kLargeObject,
                parse_string<Kind::kBytea>),
    byte_string(Kind::kXml, "xml", {"xml"}, TypeParameters::kNone, "xml", "Xml", kNone, parse_xml),
};

namespace {

// Every kind has its row, in declaration order.
constexpr bool in_kind_order() {
  // Each row's kind is compared with its index, so moving or leaving out a row stops the build.
  for (size_t i = 0; i < kTypeTable.size(); ++i) {
    if (static_cast<size_t>(kTypeTable[i].kind) != i) return false;
  }
  return true;
}
// This runs at compile time over the constexpr table.
static_assert(in_kind_order(), "kTypeTable must list every PgType::Kind in declaration order");

// The datum shapes fix the sizes: a row's size and alignment must be its shape's.
constexpr bool sizes_match_datums() {
  for (const TypeDescription& type : kTypeTable) {
    // kNumeric and kBytes leave 0 and 0, so variable-size rows must declare size 0 and alignment
    // 0.
    uint8_t size = 0, alignment = 0;
    switch (type.datum) {
      case Datum::kByte: size = 1, alignment = 1; break;
      case Datum::kInt16: size = 2, alignment = 2; break;
      case Datum::kInt32:
      case Datum::kUint32:
      case Datum::kFloat4: size = 4, alignment = 4; break;
      case Datum::kInt64:
      case Datum::kFloat8: size = 8, alignment = 8; break;
      case Datum::kTimeTz: size = 12, alignment = 8; break;
      case Datum::kUuid: size = 16, alignment = 1; break;
      case Datum::kNumeric:
      case Datum::kBytes: break;
    }
    // One mismatched row fails the static_assert below.
    if (type.size != size || type.alignment != alignment) return false;
  }
  return true;
}
static_assert(sizes_match_datums(), "a type's size and alignment must be those of its datum");

}  // namespace

}  // namespace tarn::types
