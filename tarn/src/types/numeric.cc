#include "tarn/src/types/numeric.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarn::types::numeric {

Error Error::parse_exponent(std::string_view exponent, integers::Error source) {
  return Error(Kind::kParseExponent, support::shown_value(exponent), support::share(std::move(source)));
}

const std::string& Error::value() const {
  static const std::string kNone;
  return text_ ? text_->value : kNone;
}

Error Error::numeric_field_overflow(uint32_t precision, uint32_t scale, int64_t maxdigits) {
  Error error(Kind::kNumericFieldOverflow, maxdigits);
  error.precision_ = precision;
  error.scale_ = scale;
  return error;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::kInvalidSyntax: return fmt::format("invalid syntax \"{}\"", value());
    case Kind::kParseExponent: return fmt::format("Cannot parse exponent \"{}\"", value());
    case Kind::kValueOverflows: return fmt::format("Value overflows numeric format {}", number_);
    case Kind::kNumericFieldOverflow:
      return fmt::format(
          "Numeric field overflow: A field with precision {}, scale {} must round to an absolute value less than {}.",
          precision_, scale_, number_ == 0 ? std::string("1") : fmt::format("10^{}", number_));
    case Kind::kDScaleTooBig: return fmt::format("Scale overflows for numeric format {}", number_);
    case Kind::kDScaleTooSmall: return fmt::format("Scale underlows for numeric format {}", number_);
    case Kind::kWeightTooBig: return fmt::format("Weight overflows for numeric format {}", number_);
    case Kind::kWeightTooSmall: return fmt::format("Weight underlows for numeric format {}", number_);
  }
  return {};
}

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number being read or adjusted. Weight and dscale are kept wide until the range checks:
// exponents move them far outside the 16-bit fields before those checks refuse the value.
struct Wide {
  int64_t weight = 0;
  int64_t dscale = 0;
  NumericSign sign = NumericSign::kPositive;
};

// Removes trailing zero digits (leading ones are never stored, see read) and normalises zero.
void strip_trailing(std::vector<int16_t>& digits, Wide& number) {
  while (!digits.empty() && digits.back() == 0) digits.pop_back();
  if (digits.empty()) {
    number.weight = 0;
    number.sign = NumericSign::kPositive;
  }
}

// set_var_from_str. The decimal digits are grouped into base-10000 digits while they are
// read: the first group is preceded by `offset` zero digits so that the groups line up with
// the decimal point,
//
//   "12345.678"  dweight 4  ->  weight 1, offset 3:  [000 1][2345][678 0]
//
// and zero groups in front are not stored at all (each lowers the weight by one instead), so
// only the trailing zeros are left to strip.
tl::expected<Wide, Error> read(std::string_view text, std::vector<int16_t>& digits) {
  digits.clear();
  Wide number;
  const char* p = text.data();
  const char* end = p + text.size();

  if (p != end && (*p == '+' || *p == '-')) {
    if (*p == '-') number.sign = NumericSign::kNegative;
    ++p;
  }
  bool have_dp = false;
  if (p != end && *p == '.') {
    have_dp = true;
    ++p;
  }
  if (p == end || !is_digit(*p)) return tl::unexpected(Error::invalid_syntax(text));

  // First pass: validate and count; the digits are grouped in the second pass once the
  // weight, and with it the grouping offset, is known.
  const char* first = p;
  int64_t dweight = -1;
  int64_t dscale = 0;
  for (; p != end; ++p) {
    if (is_digit(*p)) {
      if (have_dp) {
        ++dscale;
      } else {
        ++dweight;
      }
    } else if (*p == '.') {
      if (have_dp) return tl::unexpected(Error::invalid_syntax(text));
      have_dp = true;
    } else {
      break;
    }
  }
  const char* last = p;

  if (p != end) {
    if (*p != 'e' && *p != 'E') return tl::unexpected(Error::invalid_syntax(text));
    const std::string_view exponent_text(p + 1, static_cast<size_t>(end - (p + 1)));
    auto exponent = integers::parse<int64_t>(exponent_text);
    if (!exponent) return tl::unexpected(Error::parse_exponent(exponent_text, exponent.error()));
    if (*exponent > kMaxExponent || *exponent < -kMaxExponent) {
      return tl::unexpected(Error::value_overflows(*exponent));
    }
    dweight += *exponent;
    dscale = std::max<int64_t>(dscale - *exponent, 0);
  }

  // floor(dweight / 4) for negative dweight, as the server writes it.
  number.weight = dweight >= 0 ? (dweight + kDecDigits) / kDecDigits - 1 : -((-dweight - 1) / kDecDigits + 1);
  number.dscale = dscale;
  const int64_t offset = (number.weight + 1) * kDecDigits - (dweight + 1);  // 0..3

  digits.reserve(static_cast<size_t>((last - first) + offset + kDecDigits - 1) / kDecDigits);
  int32_t group = 0;
  int64_t filled = offset;
  for (const char* q = first; q != last; ++q) {
    if (*q == '.') continue;
    group = group * 10 + (*q - '0');
    if (++filled == kDecDigits) {
      if (group != 0 || !digits.empty()) {
        digits.push_back(static_cast<int16_t>(group));
      } else {
        --number.weight;
      }
      group = 0;
      filled = 0;
    }
  }
  if (filled != 0) {
    for (; filled < kDecDigits; ++filled) group *= 10;
    if (group != 0 || !digits.empty()) digits.push_back(static_cast<int16_t>(group));
  }
  strip_trailing(digits, number);
  return number;
}

// round_var: rounds to `scale` decimal places, halves away from zero.
void round_to_scale(std::vector<int16_t>& digits, Wide& number, uint32_t scale) {
  const int64_t di = (number.weight + 1) * kDecDigits + scale;
  if (di < 0) {
    digits.clear();
    number.weight = 0;
    number.sign = NumericSign::kPositive;
  } else {
    const int64_t keep = (di + kDecDigits - 1) / kDecDigits;
    const int64_t partial = di % kDecDigits;  // decimal places kept in the last digit, 0 = all
    const int64_t size = static_cast<int64_t>(digits.size());
    if (keep < size || (keep == size && partial != 0)) {
      int carry = 0;
      int64_t at;  // the digit the carry goes into next
      if (partial == 0) {
        carry = digits[static_cast<size_t>(keep)] >= kHalfNBase ? 1 : 0;
        at = keep - 1;
      } else {
        static constexpr int32_t kPow10[] = {0, 1000, 100, 10};
        int32_t pow10 = kPow10[partial];
        int16_t& last = digits[static_cast<size_t>(keep - 1)];
        const int32_t extra = last % pow10;
        last = static_cast<int16_t>(last - extra);
        if (extra >= pow10 / 2) {
          pow10 += last;
          if (pow10 >= kNBase) {
            pow10 -= kNBase;
            carry = 1;
          }
          last = static_cast<int16_t>(pow10);
        }
        at = keep - 2;
      }
      digits.resize(static_cast<size_t>(keep));
      for (; carry != 0 && at >= 0; --at) {
        int32_t value = digits[static_cast<size_t>(at)] + carry;
        carry = value >= kNBase ? 1 : 0;
        digits[static_cast<size_t>(at)] = static_cast<int16_t>(value - carry * kNBase);
      }
      if (carry != 0) {
        digits.insert(digits.begin(), int16_t{1});
        ++number.weight;
      }
    }
  }
  // Rounding can leave zeros at both ends (999.995 -> 1000.00 is {1000, 0}; 0.001 -> {}).
  size_t leading = 0;
  while (leading < digits.size() && digits[leading] == 0) ++leading;
  if (leading != 0) {
    digits.erase(digits.begin(), digits.begin() + static_cast<ptrdiff_t>(leading));
    number.weight -= static_cast<int64_t>(leading);
  }
  strip_trailing(digits, number);
  number.dscale = scale;
}

// apply_typmod: at most precision - scale decimal digits before the point.
tl::expected<void, Error> check_precision(const std::vector<int16_t>& digits, const Wide& number, uint32_t precision,
                                          uint32_t scale) {
  const int64_t maxdigits = static_cast<int64_t>(precision) - static_cast<int64_t>(scale);
  int64_t ddigits = (number.weight + 1) * kDecDigits;
  if (ddigits <= maxdigits) return {};
  for (int16_t digit : digits) {
    if (digit == 0) {
      ddigits -= kDecDigits;
      continue;
    }
    if (digit < 10) {
      ddigits -= 3;
    } else if (digit < 100) {
      ddigits -= 2;
    } else if (digit < 1000) {
      ddigits -= 1;
    }
    if (ddigits > maxdigits) return tl::unexpected(Error::numeric_field_overflow(precision, scale, maxdigits));
    break;
  }
  return {};
}

tl::expected<void, Error> check_range(const Wide& number) {
  if (number.dscale < 0) return tl::unexpected(Error::dscale_too_small(number.dscale));
  if (number.dscale > kMaxDScale) return tl::unexpected(Error::dscale_too_big(number.dscale));
  if (number.weight < kMinWeight) return tl::unexpected(Error::weight_too_small(number.weight));
  if (number.weight > kMaxWeight) return tl::unexpected(Error::weight_too_big(number.weight));
  return {};
}

}  // namespace

tl::expected<NumericVar, Error> NumericVar::parse(std::string_view text) {
  NumericVar var;
  auto number = read(text, var.digits);
  if (!number) return tl::unexpected(std::move(number.error()));
  // Only a text of some two thousand million digits could leave the 32-bit fields; the range
  // checks of the conversions refuse such values anyway.
  if (number->weight > INT32_MAX) return tl::unexpected(Error::weight_too_big(number->weight));
  if (number->weight < INT32_MIN) return tl::unexpected(Error::weight_too_small(number->weight));
  if (number->dscale > INT32_MAX) return tl::unexpected(Error::dscale_too_big(number->dscale));
  var.weight = static_cast<int32_t>(number->weight);
  var.dscale = static_cast<int32_t>(number->dscale);
  var.sign = number->sign;
  return var;
}

tl::expected<void, Error> parse_into(std::string_view text, const PgType& type, NumericData& out) {
  if (text == "NaN") {
    out.digits.clear();
    out.weight = 0;
    out.dscale = 0;
    out.sign = NumericSign::kNan;
    return {};
  }
  auto number = read(text, out.digits);
  if (!number) return tl::unexpected(std::move(number.error()));
  if (type.kind == PgType::Kind::kNumericPS) {
    round_to_scale(out.digits, *number, type.scale);
    if (auto fits = check_precision(out.digits, *number, type.precision, type.scale); !fits) {
      return tl::unexpected(std::move(fits.error()));
    }
  }
  if (auto in_range = check_range(*number); !in_range) return tl::unexpected(std::move(in_range.error()));
  out.weight = static_cast<int16_t>(number->weight);
  out.dscale = static_cast<uint16_t>(number->dscale);
  out.sign = number->sign;
  return {};
}

tl::expected<NumericData, Error> parse(std::string_view text, const PgType& type) {
  NumericData data;
  if (auto done = parse_into(text, type, data); !done) return tl::unexpected(std::move(done.error()));
  return data;
}

}  // namespace tarn::types::numeric
