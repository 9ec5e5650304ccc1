// The field parser on arbitrary field texts, for every column type.
//
// Input: a byte picks the column type, a byte the quoted and nullable flags, two bytes the
// type's parameters (numeric precision and scale, varchar and char length, the date and time
// pattern); the rest is the field text.
//
// Invariants:
//  - parse and parse_into agree, also when parse_into reuses an object that held another value
//    of the column;
//  - a value's datum is written in exactly its measured size, and refused by an area one byte
//    shorter;
//  - a char(n) value holds n characters, a varchar(n) value at most n, a text value the text;
//  - a plain decimal ("-123.456") in a double precision column has from_chars's value.
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/patterns.h"
#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "tarn/src/format/cursor.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/types/parsable_primitive.h"

namespace {

using tarn::ColumnDescription;
using tarn::PgObject;
using tarn::PgType;
using Kind = PgType::Kind;

constexpr int kKindCount = static_cast<int>(tarn::kPgTypeKindCount);

PgType pick_type(uint8_t kind_byte, uint8_t a, uint8_t b) {
  const auto kind = static_cast<Kind>(kind_byte % kKindCount);
  switch (kind) {
    case Kind::kNumericPS: {
      // Precision up to the server's 1000, scale from 0 to past the precision (which makes every
      // value but zero overflow).
      const uint32_t precision = 1 + (a * 1000u) / 256u;
      return PgType::numeric_ps(precision, b % 4 == 0 ? precision + b / 4 : b % (precision + 1));
    }
    case Kind::kVarcharN: return PgType::varchar_n(1 + a % 16);
    case Kind::kCharN: return PgType::char_n(1 + a % 16);
    case Kind::kDate:
    case Kind::kTimestamp:
    case Kind::kTime:
    case Kind::kTimeTz: return PgType::with_format(kind, std::string(scree_fuzz::pattern(a)));
    default: return PgType::simple(kind);
  }
}

// A text every column of the type accepts when its pattern is the default one, to leave a
// value of the column in a reused object.
std::string_view sample(Kind kind) {
  switch (kind) {
    case Kind::kBool: return "t";
    case Kind::kNumeric:
    case Kind::kNumericPS: return "-12345678901234567890.123456789";
    case Kind::kReal:
    case Kind::kDoublePrecision: return "-1.5e10";
    case Kind::kUUID: return "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11";
    case Kind::kDate: return "2024-02-29";
    case Kind::kTimestamp: return "2024-02-29 23:59:59.999999";
    case Kind::kTime: return "23:59:59";
    case Kind::kTimeTz: return "23:59:59+05:30";
    default: return "12345 and more sample text";
  }
}

// "-123.456": an optional minus, digits, and an optional point followed by digits.
bool plain_decimal(std::string_view text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const auto digits = [&] {
    const size_t first = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > first;
  };
  if (!digits()) return false;
  if (i == text.size()) return true;
  if (text[i++] != '.') return false;
  return digits() && i == text.size();
}

size_t characters(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// A value by its tag and on-disk datum (which holds everything of it that is stored; floats
// compare by their bits, so a NaN equals itself).
std::string describe(const std::optional<PgObject>& value) {
  if (!value) return "NULL";
  std::string datum(tarn::stored_size(*value), '\0');
  tarn::Cursor cursor(reinterpret_cast<uint8_t*>(datum.data()), datum.size());
  if (!tarn::write_object(*value, cursor)) return "unwritable value";
  std::string hex;
  for (char c : datum) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return fmt::format("tag {} datum {}", static_cast<int>(value->kind), hex);
}

template <class Result>
std::string describe(const Result& result, const std::optional<PgObject>& value) {
  return result ? describe(value) : support::error_chain(result.error());
}

void check_datum(const PgObject& value, const std::string& context) {
  const size_t size = tarn::stored_size(value);
  std::vector<uint8_t> area(size + 1, 0xAA);
  tarn::Cursor exact(area.data(), size);
  if (!tarn::write_object(value, exact) || exact.remaining() != 0) {
    scree_fuzz::fail("a datum does not fill its measured size", context);
  }
  if (area[size] != 0xAA) scree_fuzz::fail("a datum is written past its measured size", context);
  if (size > 0) {
    tarn::Cursor short_area(area.data(), size - 1);
    if (tarn::write_object(value, short_area)) scree_fuzz::fail("a datum fits an area too small for it", context);
  }
}

void check_value(const PgObject& value, std::string_view text, const ColumnDescription& column,
                 const std::string& context) {
  check_datum(value, context);
  switch (column.pg_type.kind) {
    case Kind::kCharN:
      if (characters(value.bytes) != column.pg_type.length) scree_fuzz::fail("char(n) of another length", context);
      break;
    case Kind::kVarcharN:
      if (characters(value.bytes) > column.pg_type.length) scree_fuzz::fail("varchar(n) too long", context);
      [[fallthrough]];
    case Kind::kVarchar:
    case Kind::kText:
    case Kind::kXml:
    case Kind::kBytea:
      if (value.bytes != text) scree_fuzz::fail("a text value differs from its field", context);
      break;
    case Kind::kDoublePrecision: {
      // Plain decimals take shortcuts past from_chars: they must give its very bits.
      double expected;
      if (plain_decimal(text) && std::from_chars(text.data(), text.data() + text.size(), expected).ec == std::errc() &&
          std::bit_cast<uint64_t>(expected) != std::bit_cast<uint64_t>(value.double_precision)) {
        scree_fuzz::fail("a plain decimal differs from from_chars", context);
      }
      break;
    }
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scree_fuzz::Input input(data, size);
  const uint8_t kind = input.byte();
  const uint8_t flags = input.byte();
  const uint8_t a = input.byte();
  const uint8_t b = input.byte();
  const std::string_view text = input.rest();

  const ColumnDescription column{"column", pick_type(kind, a, b), (flags & 2) == 0};
  const bool quoted = (flags & 1) != 0;
  const std::string context =
      fmt::format("column {}{} format {}, {} text {}", column.pg_type.name(), column.not_null ? "" : " [nullable]",
                  support::quote(column.pg_type.format), quoted ? "quoted" : "unquoted", support::quote(text));

  auto parsed = tarn::parsable_primitive::parse(text, quoted, column);
  const std::optional<PgObject> none;
  const std::optional<PgObject>& value = parsed ? *parsed : none;

  std::optional<PgObject> fresh;
  auto into_fresh = tarn::parsable_primitive::parse_into(text, quoted, column, fresh);
  if (describe(parsed, value) != describe(into_fresh, fresh)) {
    scree_fuzz::fail(
        "parse and parse_into disagree",
        fmt::format("{}\nparse: {}\nparse_into: {}", context, describe(parsed, value), describe(into_fresh, fresh)));
  }

  std::optional<PgObject> reused;
  (void)tarn::parsable_primitive::parse_into(sample(column.pg_type.kind), false, column, reused);
  auto into_reused = tarn::parsable_primitive::parse_into(text, quoted, column, reused);
  if (describe(parsed, value) != describe(into_reused, reused)) {
    scree_fuzz::fail(
        "parse_into into a used object differs",
        fmt::format("{}\nparse: {}\nparse_into: {}", context, describe(parsed, value), describe(into_reused, reused)));
  }

  if (parsed && *parsed) check_value(**parsed, text, column, context);
  return 0;
}
