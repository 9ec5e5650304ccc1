// Field text to typed value: the conversion every CSV field goes through before it is packed
// into a tuple.
//
//   parse("42", false, {"n", integer})        -> Integer 42
//   parse("",   false, {"n", integer nullable}) -> NULL
//   parse("",   true,  {"s", text})           -> Text ""      (a quoted empty text is a value)
//   parse("x",  false, {"n", integer})        -> ParseFieldValue
//
// Empty fields: a quoted empty field of a text-like column (varchar, text) is the empty
// string; every other empty field is NULL, or UnexpectedNull when the column refuses NULL (a
// serial column always does). No converter ever sees an empty text apart from those two types.
//
// Texts are taken as they stand: nothing is trimmed except around booleans. Each type's
// converter is named in its row of types/type_table.h; the readers of the types without a module
// of their own are below, numeric and date/time texts are read by types/numeric.h and the
// date/time types.
//
// Thread-safety: stateless; workers call these functions concurrently.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "tarn/columns.h"
#include "tarn/src/types/error.h"
#include "tarn/value.h"

namespace tarn::parsable_primitive {

// The field-level failure: "Unexpected NULL. Column name: '<name>'" or
// "Failed parsing of field <name>" caused by the types::Error, whose own cause is the
// converter's error:
//
//   Failed parsing of field amount
//   Caused by:
//     -> Cannot to parse "12x" as integer
//     -> invalid digit found in string
//
// The error is one pointer to shared, immutable state: parse_into returns it inside every
// result, and a small result is cheap to set up on the success path.
class ParseError : public support::ErrorBase {
 public:
  enum class Kind : uint8_t { kUnexpectedNull, kParseFieldValue };

  static ParseError unexpected_null(std::string column_name) {
    return ParseError(Kind::kUnexpectedNull, std::move(column_name), std::nullopt);
  }
  static ParseError parse_field_value(types::Error source, std::string field) {
    return ParseError(Kind::kParseFieldValue, std::move(field), std::move(source));
  }

  Kind kind() const { return state_->kind; }
  // The column's name (column_name of kUnexpectedNull, field of kParseFieldValue).
  const std::string& column_name() const { return state_->column; }
  // kParseFieldValue: the types::Error; null otherwise.
  const types::Error* types_error() const { return state_->source ? &*state_->source : nullptr; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return types_error(); }

 private:
  struct State {
    Kind kind;
    std::string column;
    std::optional<types::Error> source;
  };

  ParseError(Kind kind, std::string column, std::optional<types::Error> source)
      : state_(std::make_shared<const State>(State{kind, std::move(column), std::move(source)})) {}

  std::shared_ptr<const State> state_;
};

// Real and double precision texts that are no number: "invalid float literal".
class FloatError : public support::ErrorBase {
 public:
  std::string message() const override { return "invalid float literal"; }
};

// UUID texts of another shape.
class UuidError : public support::ErrorBase {
 public:
  enum class Kind : uint8_t {
    kLength,     // "invalid length: expected 32, 36, 38 or 45 characters, found <length>"
    kHexDigit,   // "invalid character: expected a hexadecimal digit, found '<c>' at <offset>"
    kSeparator,  // "invalid group separator: expected '-', found '<c>' at <offset>"
    kBraces,     // "invalid braces: expected '{' first and '}' last"
    kPrefix,     // "invalid prefix: expected urn:uuid:"
  };
  UuidError(Kind kind, size_t position, std::string found)
      : kind_(kind), position_(position), found_(std::move(found)) {}
  Kind kind() const { return kind_; }
  // kLength: the text's length in bytes; kHexDigit, kSeparator: the byte offset of the fault.
  size_t position() const { return position_; }
  std::string message() const override;

 private:
  Kind kind_;
  size_t position_;
  std::string found_;  // the character found at the fault
};

// Converts one field. NULL is an empty optional.
tl::expected<std::optional<PgObject>, ParseError> parse(std::string_view field_text, bool quoted,
                                                        const ColumnDescription& column);

// As parse, writing into `out` and reusing what it holds: a fixed-width value allocates
// nothing, and a byte string or numeric keeps the capacity of the object's storage. A NULL
// leaves `out` empty. Only the kind and the fields of that kind are written; the object's other
// fields keep what they held (a worker reuses one object per column, so they are those of the
// same type). On failure `out` holds an unspecified value (or none).
tl::expected<void, ParseError> parse_into(std::string_view field_text, bool quoted, const ColumnDescription& column,
                                          std::optional<PgObject>& out);

// The readers behind the converters, for the types that have no module of their own.
namespace detail {
// The boolean identifier table, after trimming Unicode white space.
std::optional<bool> parse_bool(std::string_view text);
// Unicode White_Space removed at both ends of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);
tl::expected<float, FloatError> parse_real(std::string_view text);
tl::expected<double, FloatError> parse_double(std::string_view text);
tl::expected<std::array<uint8_t, 16>, UuidError> parse_uuid(std::string_view text);
}  // namespace detail

}  // namespace tarn::parsable_primitive
