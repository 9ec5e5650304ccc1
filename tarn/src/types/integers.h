// Decimal integer texts of the integer column types and of Oid.
//
// The accepted form is an optional sign and one or more ASCII digits, nothing else: no
// whitespace, no digit separators, no radix prefixes. Unsigned targets take `+` but not `-`.
// The text is read left to right and the first fault found is the one reported, so
// "99999999999x" read as a 32-bit value is an overflow and "9x" an invalid digit.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace tarn::types::integers {

class Error : public support::ErrorBase {
 public:
  enum class Kind : uint8_t {
    kEmpty,         // "cannot parse integer from empty string"
    kInvalidDigit,  // "invalid digit found in string" (also a sign alone)
    kPosOverflow,   // "number too large to fit in target type"
    kNegOverflow,   // "number too small to fit in target type"
  };

  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

// Reads `text` as a value of T (a signed or unsigned integer type of 16 to 64 bits).
template <class T>
tl::expected<T, Error> parse(std::string_view text) {
  static_assert(std::is_integral_v<T> && sizeof(T) >= 2);
  using U = std::make_unsigned_t<T>;
  const char* p = text.data();
  const char* end = p + text.size();
  if (p == end) return tl::unexpected(Error(Error::Kind::kEmpty));

  bool negative = false;
  if (*p == '+' || (std::is_signed_v<T> && *p == '-')) {
    negative = *p == '-';
    if (++p == end) return tl::unexpected(Error(Error::Kind::kInvalidDigit));
  }
  // The magnitude is gathered unsigned; its limit is max for positive values and |min| for
  // negative ones, which the unsigned type can hold.
  const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(std::numeric_limits<T>::max());
  U value = 0;
  // Up to digits10 digits cannot overflow: those are read without the limit check.
  if (end - p <= std::numeric_limits<T>::digits10) {
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit > 9) return tl::unexpected(Error(Error::Kind::kInvalidDigit));
      value = U(value * 10 + digit);
    }
  } else {
    const Error::Kind overflow = negative ? Error::Kind::kNegOverflow : Error::Kind::kPosOverflow;
    for (; p != end; ++p) {
      const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
      if (digit > 9) return tl::unexpected(Error(Error::Kind::kInvalidDigit));
      if (value > (limit - digit) / 10) return tl::unexpected(Error(overflow));
      value = U(value * 10 + digit);
    }
  }
  if (negative) return static_cast<T>(U(U(0) - value));
  return static_cast<T>(value);
}

}  // namespace tarn::types::integers
