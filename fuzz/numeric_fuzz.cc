// The numeric reader and the numeric and numeric(p,s) column conversions on arbitrary text.
//
// Input: a byte picks numeric or numeric(p,s), two bytes precision and scale; the rest is the
// text.
//
// Invariants:
//  - a value read has canonical digits: each 0..9999, none leading or trailing zero, and zero
//    itself positive with weight 0;
//  - a value written back as decimal text with its display scale reads again as the same value
//    (for a numeric(p,s) column: rounding is idempotent, so the column reads it unchanged);
//  - a numeric(p,s) value has scale s and at most p - s digits before the point;
//  - conversion into a reused value equals conversion into a fresh one;
//  - the datum takes the short form exactly when the weight and scale fit it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_input.h"
#include "support/errors/quote.h"
#include "tarn/src/format/numeric_bytes.h"
#include "tarn/src/types/numeric.h"

namespace {

using tarn::NumericData;
using tarn::NumericSign;
using tarn::PgType;
namespace numeric = tarn::types::numeric;

// Texts longer than this are not written back: an exponent can make a short text stand for a
// number of a billion digits.
constexpr int64_t kMaxWrittenDigits = 100000;

template <class Number>
std::string describe(const Number& n) {
  std::string digits;
  for (int16_t d : n.digits) digits += fmt::format("{} ", d);
  return fmt::format("sign {} weight {} dscale {} digits [{}]", static_cast<int>(n.sign), n.weight, n.dscale, digits);
}

template <class Number>
void check_canonical(const Number& n, const std::string& context) {
  for (int16_t d : n.digits) {
    if (d < 0 || d >= numeric::kNBase) scree_fuzz::fail("a digit outside 0..9999", context + "\n" + describe(n));
  }
  if (n.sign == NumericSign::kNan) return;
  if (!n.digits.empty() && (n.digits.front() == 0 || n.digits.back() == 0)) {
    scree_fuzz::fail("digits not stripped", context + "\n" + describe(n));
  }
  if (n.digits.empty() && (n.weight != 0 || n.sign != NumericSign::kPositive)) {
    scree_fuzz::fail("zero not canonical", context + "\n" + describe(n));
  }
}

// The decimal text of a value: sign, integer digits (at least one), and exactly dscale digits
// after the point. Empty when it would be too long.
template <class Number>
std::string decimal_text(const Number& n) {
  const int64_t weight = n.weight;
  const int64_t dscale = n.dscale;
  const int64_t integer_digits = weight >= 0 ? (weight + 1) * numeric::kDecDigits : 1;
  if (integer_digits + dscale > kMaxWrittenDigits) return {};
  // The base-10000 digit at position p (p = weight for the first digit), 0 outside the digits.
  auto digit_at = [&](int64_t position) -> int {
    const int64_t index = weight - position;
    return index >= 0 && index < static_cast<int64_t>(n.digits.size()) ? n.digits[index] : 0;
  };
  std::string text = n.sign == NumericSign::kNegative ? "-" : "";
  if (weight < 0) {
    text += '0';
  } else {
    std::string integer;
    for (int64_t p = weight; p >= 0; --p) integer += fmt::format("{:04}", digit_at(p));
    const size_t first = integer.find_first_not_of('0');
    text += first == std::string::npos ? "0" : integer.substr(first);
  }
  if (dscale > 0) {
    text += '.';
    std::string fraction;
    for (int64_t p = -1; static_cast<int64_t>(fraction.size()) < dscale; --p) {
      fraction += fmt::format("{:04}", digit_at(p));
    }
    text += fraction.substr(0, dscale);
  }
  return text;
}

void check_var(std::string_view text) {
  auto var = numeric::NumericVar::parse(text);
  if (!var) return;
  const std::string context = "text " + support::quote(text);
  check_canonical(*var, context);
  const std::string written = decimal_text(*var);
  if (written.empty()) return;
  auto again = numeric::NumericVar::parse(written);
  if (!again || !(*again == *var)) {
    scree_fuzz::fail("a value written back reads differently",
                     fmt::format("{}\nread {}\nwritten {}\nread again {}", context, describe(*var),
                                 support::quote(written), again ? describe(*again) : again.error().message()));
  }
}

void check_column(std::string_view text, const PgType& type) {
  const std::string context = fmt::format("column {} text {}", type.name(), support::quote(text));
  auto value = numeric::parse(text, type);

  NumericData reused;
  reused.digits.assign(40, 1234);
  reused.weight = 7;
  reused.dscale = 9;
  reused.sign = NumericSign::kNegative;
  auto into = numeric::parse_into(text, type, reused);
  if (value.has_value() != into.has_value() || (value && !(reused == *value)) ||
      (!value && value.error().message() != into.error().message())) {
    scree_fuzz::fail(
        "parse_into into a used value differs",
        fmt::format("{}\nparse {}\nparse_into {}", context, value ? describe(*value) : value.error().message(),
                    into ? describe(reused) : into.error().message()));
  }
  if (!value) return;

  check_canonical(*value, context);
  if (value->sign == NumericSign::kNan) return;
  if (type.kind == PgType::Kind::kNumericPS) {
    if (value->dscale != type.scale)
      scree_fuzz::fail("numeric(p,s) of another scale", context + "\n" + describe(*value));
    // Decimal digits from the first non-zero one to the point; negative for a value below
    // 0.001, which a scale above the precision admits (numeric(1,2) holds 0.05, not 0.5).
    int64_t significant = (int64_t{value->weight} + 1) * numeric::kDecDigits;
    if (!value->digits.empty()) {
      const int16_t first = value->digits.front();
      significant -= first < 10 ? 3 : first < 100 ? 2 : first < 1000 ? 1 : 0;
    }
    if (significant > int64_t{type.precision} - type.scale && !value->digits.empty()) {
      scree_fuzz::fail("numeric(p,s) with too many integer digits", context + "\n" + describe(*value));
    }
  }

  const bool fits_short = value->weight >= -64 && value->weight <= 63 && value->dscale < 64;
  if (tarn::types::numeric_is_short(*value) != fits_short) {
    scree_fuzz::fail("short form chosen wrongly", context + "\n" + describe(*value));
  }

  const std::string written = decimal_text(*value);
  if (written.empty()) return;
  auto again = numeric::parse(written, type);
  if (!again || !(*again == *value)) {
    scree_fuzz::fail("a value written back reads differently",
                     fmt::format("{}\nread {}\nwritten {}\nread again {}", context, describe(*value),
                                 support::quote(written), again ? describe(*again) : again.error().message()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scree_fuzz::Input input(data, size);
  const uint8_t kind = input.byte();
  const uint8_t a = input.byte();
  const uint8_t b = input.byte();
  const std::string_view text = input.rest();

  check_var(text);
  if (kind % 2 == 0) {
    check_column(text, PgType::simple(PgType::Kind::kNumeric));
  } else {
    const uint32_t precision = 1 + (a * 1000u) / 256u;
    check_column(text, PgType::numeric_ps(precision, b % 4 == 0 ? precision + b / 4 : b % (precision + 1)));
  }
  return 0;
}
