#include "tarn/src/types/parsable_primitive.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tarn/src/types/digit_words.h"
#include "tarn/src/types/field_parser.h"
#include "tarn/src/types/type_table.h"

namespace tarn::parsable_primitive {

std::string ParseError::message() const {
  switch (state_->kind) {
    case Kind::kUnexpectedNull: return fmt::format("Unexpected NULL. Column name: '{}'", state_->column);
    case Kind::kParseFieldValue: return fmt::format("Failed parsing of field {}", state_->column);
  }
  return {};
}

std::string UuidError::message() const {
  switch (kind_) {
    case Kind::kLength: return fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", position_);
    case Kind::kHexDigit:
      return fmt::format("invalid character: expected a hexadecimal digit, found '{}' at {}", found_, position_);
    case Kind::kSeparator:
      return fmt::format("invalid group separator: expected '-', found '{}' at {}", found_, position_);
    case Kind::kBraces: return "invalid braces: expected '{' first and '}' last";
    case Kind::kPrefix: return "invalid prefix: expected urn:uuid:";
  }
  return {};
}

namespace detail {

namespace {

// The Unicode White_Space characters as UTF-8: ASCII tab to carriage return and space, then
// U+0085, U+00A0 (two bytes), U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
// (three bytes). Returns the length of the one at the start of `text`, or 0.
size_t leading_space(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    return b1 == 0x85 || b1 == 0xA0 ? 2 : 0;
  }
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xE1) return b1 == 0x9A && b2 == 0x80 ? 3 : 0;
  if (b0 == 0xE2 && b1 == 0x80) return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;
  if (b0 == 0xE3) return b1 == 0x80 && b2 == 0x80 ? 3 : 0;
  return 0;
}

// The same at the end. The text is valid UTF-8, so a lead byte two or three bytes before the
// end starts the last character.
size_t trailing_space(std::string_view text) {
  for (size_t length : {size_t{1}, size_t{2}, size_t{3}}) {
    if (text.size() < length) break;
    const std::string_view last = text.substr(text.size() - length);
    if (leading_space(last) == length) return length;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (size_t n = leading_space(text)) text.remove_prefix(n);
  while (size_t n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::optional<bool> parse_bool(std::string_view text) {
  text = trim_unicode_whitespace(text);
  // Exactly these spellings, in these letter cases:
  //   true:  t T 1 Y y on ON YES yes true TRUE
  //   false: f F 0 N n no NO off OFF false FALSE
  switch (text.size()) {
    case 1:
      switch (text[0]) {
        case 't':
        case 'T':
        case '1':
        case 'Y':
        case 'y': return true;
        case 'f':
        case 'F':
        case '0':
        case 'N':
        case 'n': return false;
        default: return std::nullopt;
      }
    case 2:
      if (text == "on" || text == "ON") return true;
      if (text == "no" || text == "NO") return false;
      return std::nullopt;
    case 3:
      if (text == "yes" || text == "YES") return true;
      if (text == "off" || text == "OFF") return false;
      return std::nullopt;
    case 4:
      if (text == "true" || text == "TRUE") return true;
      return std::nullopt;
    case 5:
      if (text == "false" || text == "FALSE") return false;
      return std::nullopt;
    default: return std::nullopt;
  }
}

namespace {

// std::from_chars reports a number whose nearest value overflows to infinity or underflows
// to zero as out of range and leaves the value alone. Which of the two it is follows from
// the decimal exponent of the first non-zero digit: such numbers are either above about
// 1e38 or below about 1e-45, nowhere near 1. `first`..`last` is the number's text, sign and
// all, already known to be well-formed and not zero.
template <class F>
F out_of_range_value(const char* first, const char* last) {
  const bool negative = *first == '-';
  // The digit at index k (the point not counted) stands for 10^(integer_digits - 1 - k).
  int64_t integer_digits = -1;
  int64_t digits = 0;
  int64_t first_nonzero = -1;
  const char* p = first + (negative ? 1 : 0);
  for (; p != last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      integer_digits = digits;
      continue;
    }
    if (first_nonzero < 0 && *p != '0') first_nonzero = digits;
    ++digits;
  }
  if (integer_digits < 0) integer_digits = digits;
  int64_t exponent = 0;
  if (p != last) {
    ++p;
    bool exponent_negative = false;
    if (*p == '+' || *p == '-') exponent_negative = *p++ == '-';
    for (; p != last; ++p) exponent = std::min<int64_t>(exponent * 10 + (*p - '0'), 1'000'000'000);
    if (exponent_negative) exponent = -exponent;
  }
  const int64_t power = integer_digits - 1 - first_nonzero + exponent;
  const F magnitude = power >= 0 ? std::numeric_limits<F>::infinity() : F(0);
  return negative ? -magnitude : magnitude;
}

// Decimal text to the nearest F: an optional sign, digits with an optional point and
// fraction, an optional exponent; or inf, infinity or nan in any letter case, signed or not.
template <class F>
tl::expected<F, FloatError> parse_float(std::string_view text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a leading minus but no plus, and also the "nan(chars)" form, which we
  // do not.
  if (first != last && *first == '+') {
    ++first;
    if (first == last || *first == '-' || *first == '+') return tl::unexpected(FloatError());
  }
  if (std::memchr(first, '(', static_cast<size_t>(last - first)) != nullptr) return tl::unexpected(FloatError());
  F value;
  const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (end != last || ec == std::errc::invalid_argument) return tl::unexpected(FloatError());
  if (ec == std::errc::result_out_of_range) return out_of_range_value<F>(first, last);
  return value;
}

// Hexadecimal digit values, -1 for every other byte. A table, since UUID digits are as
// random as data gets and branches on them would mispredict half the time.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<int8_t>(10 + i);
    table['A' + i] = static_cast<int8_t>(10 + i);
  }
  return table;
}();

inline int hex_value(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The whole character starting at `at` (a lead byte, or a lone byte), for messages.
std::string character_at(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::string(text.substr(at, length));
}

// The positions of the 32 digits in the hyphenated form 8-4-4-4-12.
constexpr std::array<uint8_t, 32> kHyphenatedDigits = {0,  1,  2,  3,  4,  5,  6,  7,  9,  10, 11, 12, 14, 15, 16, 17,
                                                       19, 20, 21, 22, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35};

// The hyphenated form starting at `offset` of `text`. The digits are gathered without a
// branch per character; only a text with a fault is walked again to name the first one.
tl::expected<std::array<uint8_t, 16>, UuidError> parse_hyphenated(std::string_view text, size_t offset) {
  const char* p = text.data() + offset;
  std::array<uint8_t, 16> bytes{};
  int invalid = 0;
  for (size_t i = 0; i < 16; ++i) {
    const int high = hex_value(p[kHyphenatedDigits[2 * i]]);
    const int low = hex_value(p[kHyphenatedDigits[2 * i + 1]]);
    invalid |= high | low;  // negative once any digit is not one
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  if (invalid >= 0 && p[8] == '-' && p[13] == '-' && p[18] == '-' && p[23] == '-') return bytes;

  for (size_t i = 0; i < 36; ++i) {
    const size_t at = offset + i;
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[at] != '-') return tl::unexpected(UuidError(UuidError::Kind::kSeparator, at, character_at(text, at)));
    } else if (hex_value(text[at]) < 0) {
      return tl::unexpected(UuidError(UuidError::Kind::kHexDigit, at, character_at(text, at)));
    }
  }
  return bytes;  // not reached: a fault was found above
}

}  // namespace

tl::expected<float, FloatError> parse_real(std::string_view text) {
  // The server's own spellings of the special values. Its NaN is the standard quiet NaN.
  if (text == "NaN") return std::bit_cast<float>(uint32_t{0x7FC00000});
  if (text == "Infinity") return std::numeric_limits<float>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<float>::infinity();
  return parse_float<float>(text);
}

namespace {

// Exact powers of ten: every one up to 10^22 is a double without rounding.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr uint64_t kIntegerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// parse_plain_decimal's most common shapes, "-123.456789": up to seven digits before the point
// and eight after it, in a text of at least eight bytes. Both runs are read a word of eight
// bytes at a time straight from the text: the whole part from its start, the fraction from the
// text's last eight bytes. m < 10^15 stays below 2^53. False for every other text.
bool parse_short_decimal(std::string_view text, double& value) {
  namespace words = types::digit_words;
  if (text.size() < 8) return false;
  const char* const end = text.data() + text.size();
  const bool negative = text[0] == '-';
  const char* const p = text.data() + (negative ? 1 : 0);
  if (end - p < 8) return false;
  const uint64_t whole_word = words::load(p);
  const unsigned whole = words::leading_digits(whole_word);
  if (whole == 0 || whole == 8 || p[whole] != '.') return false;
  const size_t fraction = static_cast<size_t>(end - (p + whole + 1));
  uint64_t fraction_value;
  if (fraction == 0 || fraction > 8 ||
      !words::trailing_value(words::load(end - 8), static_cast<unsigned>(fraction), fraction_value)) {
    return false;
  }
  const uint64_t m = words::value(whole_word, whole) * kIntegerPowersOfTen[fraction] + fraction_value;
  const double magnitude = static_cast<double>(m) / kExactPowersOfTen[fraction];
  value = negative ? -magnitude : magnitude;
  return true;
}

// The plain decimals that most files hold, "-123.456": an optional minus, digits, and an
// optional point followed by digits. When the digits, point ignored, make an integer m of at
// most 2^53 and the fraction has f <= 22 digits, both m and 10^f are exact doubles and one
// correctly rounded division gives the nearest double to m / 10^f, the same value from_chars
// finds (Clinger's fast path). Anything else is left to from_chars.
bool parse_plain_decimal(std::string_view text, double& value) {
  if (parse_short_decimal(text, value)) return true;
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  uint64_t m = 0;
  for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) m = m * 10 + static_cast<unsigned>(*p - '0');
  if (p == digits) return false;
  size_t count = static_cast<size_t>(p - digits);
  size_t fraction = 0;
  if (p != end && *p == '.') {
    const char* const first = ++p;
    for (; p != end && static_cast<unsigned>(*p - '0') <= 9; ++p) m = m * 10 + static_cast<unsigned>(*p - '0');
    fraction = static_cast<size_t>(p - first);
    if (fraction == 0) return false;
    count += fraction;
  }
  // 19 digits cannot wrap m; beyond that m is meaningless, and refused here.
  if (p != end || count > 19 || m > (uint64_t{1} << 53) || fraction > 22) return false;
  const double magnitude = static_cast<double>(m) / kExactPowersOfTen[fraction];
  value = negative ? -magnitude : magnitude;
  return true;
}

}  // namespace

tl::expected<double, FloatError> parse_double(std::string_view text) {
  if (double value; parse_plain_decimal(text, value)) return value;
  if (text == "NaN") return std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return parse_float<double>(text);
}

// 32 digits; 36 in the groups 8-4-4-4-12; the same in braces; or after "urn:uuid:".
tl::expected<std::array<uint8_t, 16>, UuidError> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32: {
      std::array<uint8_t, 16> bytes{};
      for (size_t i = 0; i < 32; ++i) {
        const int value = hex_value(text[i]);
        if (value < 0) return tl::unexpected(UuidError(UuidError::Kind::kHexDigit, i, character_at(text, i)));
        bytes[i / 2] = static_cast<uint8_t>(bytes[i / 2] << 4 | value);
      }
      return bytes;
    }
    case 36: return parse_hyphenated(text, 0);
    case 38:
      if (text.front() != '{' || text.back() != '}') return tl::unexpected(UuidError(UuidError::Kind::kBraces, 0, {}));
      return parse_hyphenated(text, 1);
    case 45:
      if (!text.starts_with("urn:uuid:")) return tl::unexpected(UuidError(UuidError::Kind::kPrefix, 0, {}));
      return parse_hyphenated(text, 9);
    default: return tl::unexpected(UuidError(UuidError::Kind::kLength, text.size(), {}));
  }
}

}  // namespace detail

using Result = tl::expected<void, ParseError>;

Result parse_into(std::string_view field_text, bool quoted, const ColumnDescription& column,
                  std::optional<PgObject>& out) {
  return FieldParser(column).parse_into(field_text, quoted, out);
}

tl::expected<std::optional<PgObject>, ParseError> parse(std::string_view field_text, bool quoted,
                                                        const ColumnDescription& column) {
  std::optional<PgObject> value;
  if (auto done = parse_into(field_text, quoted, column, value); !done) return tl::unexpected(std::move(done.error()));
  return value;
}

}  // namespace tarn::parsable_primitive
