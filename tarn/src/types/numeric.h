// Exact decimal values in the server's numeric representation.
//
// A numeric is a sign, base-10000 digits (most significant first), a weight and a display
// scale:
//
//   value = sign * sum(digits[i] * 10000^(weight - i))      dscale = decimal places shown
//
//   "-12345.678"  ->  digits {1, 2345, 6780}, weight 1, dscale 3, negative
//
// The text reader follows the server's numeric input routine (set_var_from_str in
// src/backend/utils/adt/numeric.c), with one difference on purpose: no whitespace is skipped,
// before or after the number. Like the server it refuses text left after the number, since a
// number silently cut short would be stored as a different value.
//
// A numeric(p,s) column rounds the value to s decimal places, halves away from zero, and then
// refuses values with more than p - s digits before the point (round_var and apply_typmod in
// the same file). The on-disk bytes are written elsewhere (numeric_bytes.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "tarn/column_type.h"
#include "tarn/src/types/integers.h"
#include "tarn/value.h"

namespace tarn::types::numeric {

inline constexpr int32_t kNBase = 10000;
inline constexpr int32_t kHalfNBase = 5000;
inline constexpr int32_t kDecDigits = 4;
inline constexpr int64_t kMaxDScale = 16383;
inline constexpr int64_t kMinWeight = -32768;
inline constexpr int64_t kMaxWeight = 32767;
// Exponents of "e" notation: the server refuses |exponent| >= INT_MAX / 2.
inline constexpr int64_t kMaxExponent = 1073741822;

using NumericType = NumericSign;

class Error : public support::ErrorBase {
 public:
  enum class Kind : uint8_t {
    kInvalidSyntax,         // "invalid syntax \"<text>\""
    kParseExponent,         // "Cannot parse exponent \"<exponent text>\"", caused by the integer error
    kValueOverflows,        // "Value overflows numeric format <exponent>"
    kNumericFieldOverflow,  // "Numeric field overflow: A field with precision p, scale s must round ..."
    kDScaleTooBig,          // "Scale overflows for numeric format <dscale>"
    kDScaleTooSmall,        // "Scale underlows for numeric format <dscale>"
    kWeightTooBig,          // "Weight overflows for numeric format <weight>"
    kWeightTooSmall,        // "Weight underlows for numeric format <weight>"
  };

  static Error invalid_syntax(std::string_view text) { return Error(Kind::kInvalidSyntax, support::shown_value(text)); }
  static Error parse_exponent(std::string_view exponent, integers::Error source);
  static Error value_overflows(int64_t exponent) { return Error(Kind::kValueOverflows, exponent); }
  static Error numeric_field_overflow(uint32_t precision, uint32_t scale, int64_t maxdigits);
  static Error dscale_too_big(int64_t dscale) { return Error(Kind::kDScaleTooBig, dscale); }
  static Error dscale_too_small(int64_t dscale) { return Error(Kind::kDScaleTooSmall, dscale); }
  static Error weight_too_big(int64_t weight) { return Error(Kind::kWeightTooBig, weight); }
  static Error weight_too_small(int64_t weight) { return Error(Kind::kWeightTooSmall, weight); }

  Kind kind() const { return kind_; }
  // kInvalidSyntax: the whole text; kParseExponent: the text after the "e" (each as a message
  // shows it, support::shown_value); else empty.
  const std::string& value() const;
  // kValueOverflows: the exponent; kDScale*: the dscale; kWeight*: the weight;
  // kNumericFieldOverflow: maxdigits.
  int64_t number() const { return number_; }
  uint32_t precision() const { return precision_; }
  uint32_t scale() const { return scale_; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return text_ ? text_->source.get() : nullptr; }

 private:
  // The text and cause live behind one pointer: conversions return the error inside every
  // result, and a small result is cheap to set up on the success path.
  struct Text {
    std::string value;
    support::ErrorPtr source;
  };

  Error(Kind kind, std::string text, support::ErrorPtr source = nullptr)
      : kind_(kind), text_(std::make_shared<const Text>(Text{std::move(text), std::move(source)})) {}
  Error(Kind kind, int64_t number) : kind_(kind), number_(number) {}

  Kind kind_;
  uint32_t precision_ = 0;
  uint32_t scale_ = 0;
  int64_t number_ = 0;
  std::shared_ptr<const Text> text_;
};

// A number as read from text, before the range checks that make it a NumericData.
struct NumericVar {
  std::vector<int16_t> digits;  // each 0..9999; stripped: no leading or trailing zero digit
  int32_t weight = 0;
  int32_t dscale = 0;
  NumericType sign = NumericType::kPositive;

  // Reads a numeric text. "NaN" is not a number here; the column conversions handle it.
  static tl::expected<NumericVar, Error> parse(std::string_view text);

  bool operator==(const NumericVar&) const = default;
};

// The conversion of a field of a numeric or numeric(p,s) column (`type` is kNumeric or
// kNumericPS). Writes the value into `out`, reusing its digit storage; on failure `out` holds
// unspecified digits.
tl::expected<void, Error> parse_into(std::string_view text, const PgType& type, NumericData& out);

// As parse_into, returning a new value.
tl::expected<NumericData, Error> parse(std::string_view text, const PgType& type);

}  // namespace tarn::types::numeric
