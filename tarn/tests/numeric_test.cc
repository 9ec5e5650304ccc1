/*
 * Tests numeric parsing into a base-10000 form: digit groups of four decimal digits, the weight
 * (power of 10000) of the first group, a display scale and a sign. NumericVar::parse reads plain
 * or exponent text. parse and parse_into add the column's rules: NaN, limits on weight and scale,
 * and for numeric(p,s) rounding to s decimals plus a precision check. Failures are compared by
 * their full error chain.
 */
#include "tarn/src/types/numeric.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/errors/error.h"

namespace tarn::types::numeric {
namespace {

constexpr NumericSign kPos = NumericSign::kPositive;
constexpr NumericSign kNeg = NumericSign::kNegative;

// Reduces a result to "ok" or its error chain, so that fitting and failing cases share one table.
std::string chain_of(const tl::expected<NumericData, Error>& result) {
  return result ? std::string("ok") : support::error_chain(result.error());
}

// Leading and trailing zero groups are dropped, and zero has no groups. -12345.678 splits as
// 1|2345|6780 with weight 1 and scale 3. With an exponent the scale is the decimals minus the
// exponent, floored at 0: 1.5e-2 is 0.015, group 0150 at weight -1, scale 3. 1e131071 is 10^3 ×
// 10000^32767, so it gives {1000} with weight 32767.
TEST(NumericVarReader, DigitsWeightAndScale) {
  struct Case {
    std::string text;
    NumericVar expect;
  } cases[] = {
      {"0", {{}, 0, 0, kPos}},
      {"-0.00", {{}, 0, 2, kPos}},  // zero has no sign
      {"1.50", {{1, 5000}, 0, 2, kPos}},
      {"-12345.678", {{1, 2345, 6780}, 1, 3, kNeg}},
      {"+.5", {{5000}, -1, 1, kPos}},
      {"5.", {{5}, 0, 0, kPos}},
      {"000123.4500", {{123, 4500}, 0, 4, kPos}},
      {"12345678", {{1234, 5678}, 1, 0, kPos}},
      {"100000000", {{1}, 2, 0, kPos}},
      {"9999.9999", {{9999, 9999}, 0, 4, kPos}},
      {"0.0001", {{1}, -1, 4, kPos}},
      {"0.00001", {{1000}, -2, 5, kPos}},
      {"1e3", {{1000}, 0, 0, kPos}},
      {"1E+2", {{100}, 0, 0, kPos}},
      {"1.5e-2", {{150}, -1, 3, kPos}},
      {"1.23e10", {{123}, 2, 0, kPos}},
      {"-1.23456e3", {{1234, 5600}, 0, 2, kNeg}},
      {"12e-1", {{1, 2000}, 0, 1, kPos}},
      {"0e5", {{}, 0, 0, kPos}},
      {"1e131071", {{1000}, 32767, 0, kPos}},
      {"1e-1073741822", {{100}, -268435456, 1073741822, kPos}},
  };
  for (const auto& c : cases) {
    auto var = NumericVar::parse(c.text);
    ASSERT_TRUE(var.has_value()) << c.text << ": " << support::error_chain(var.error());
    EXPECT_EQ(*var, c.expect) << c.text;
  }
}

// The whole text must be one number: no blanks, no lone sign or point, and no nan or infinity of
// any case. An unparsable exponent wraps the integer error as its cause. An exponent that parses
// but lies beyond ±1073741822 is refused by itself.
TEST(NumericVarReader, RefusedTexts) {
  struct Case {
    std::string text;
    std::string chain;
  } cases[] = {
      {"", "invalid syntax \"\""},
      {" 1", "invalid syntax \" 1\""},
      {"+", "invalid syntax \"+\""},
      {"-", "invalid syntax \"-\""},
      {".", "invalid syntax \".\""},
      {"+.", "invalid syntax \"+.\""},
      {".e1", "invalid syntax \".e1\""},
      {"1.2.3", "invalid syntax \"1.2.3\""},
      {"e5", "invalid syntax \"e5\""},
      {"nan", "invalid syntax \"nan\""},
      {"NAN", "invalid syntax \"NAN\""},
      {"Infinity", "invalid syntax \"Infinity\""},
      // Text after the number is refused, not dropped: "1.5x" is no 1.5.
      {"1 ", "invalid syntax \"1 \""},
      {"1.5x", "invalid syntax \"1.5x\""},
      {"12,5", "invalid syntax \"12,5\""},
      {"1e", "Cannot parse exponent \"\"\nCaused by:\n  -> cannot parse integer from empty string"},
      {"1e+", "Cannot parse exponent \"+\"\nCaused by:\n  -> invalid digit found in string"},
      {"1e5.5", "Cannot parse exponent \"5.5\"\nCaused by:\n  -> invalid digit found in string"},
      {"1e 5", "Cannot parse exponent \" 5\"\nCaused by:\n  -> invalid digit found in string"},
      {"1e99999999999999999999",
       "Cannot parse exponent \"99999999999999999999\"\nCaused by:\n  -> number too large to fit in target type"},
      {"1e1073741823", "Value overflows numeric format 1073741823"},
      {"1e-1073741823", "Value overflows numeric format -1073741823"},
  };
  for (const auto& c : cases) {
    auto var = NumericVar::parse(c.text);
    ASSERT_FALSE(var.has_value()) << c.text;
    EXPECT_EQ(support::error_chain(var.error()), c.chain) << c.text;
  }
}

TEST(NumericColumn, NaNAndRangeChecks) {
  const PgType numeric = PgType::simple(PgType::Kind::kNumeric);
  // "NaN" is accepted only at the column level, and only spelled exactly so; lowercase "nan" is
  // refused below. It ignores precision and scale.
  EXPECT_EQ(parse("NaN", numeric), (NumericData{{}, 0, 0, NumericSign::kNan}));
  EXPECT_EQ(parse("NaN", PgType::numeric_ps(3, 1)), (NumericData{{}, 0, 0, NumericSign::kNan}));
  EXPECT_EQ(parse("-12345.678", numeric), (NumericData{{1, 2345, 6780}, 1, 3, kNeg}));

  // Weight may reach 32767: 1e131072 needs weight 32768. 9999e131068 is 9999 × 10000^32767 and
  // fits, while 99999 spills into weight 32768. Scale may reach 16383, even for a zero written
  // with 16384 decimals.
  struct Case {
    std::string text;
    std::string chain;
  } cases[] = {
      {"1e131071", "ok"},
      {"1e131072", "Weight overflows for numeric format 32768"},
      {"-9999e131068", "ok"},
      {"-99999e131068", "Weight overflows for numeric format 32768"},
      {"1e-16383", "ok"},
      {"1e-16384", "Scale overflows for numeric format 16384"},
      {"0." + std::string(16383, '0'), "ok"},
      {"0." + std::string(16384, '0'), "Scale overflows for numeric format 16384"},
      // Far below the smallest weight the scale is always too big first.
      {"1e-200000", "Scale overflows for numeric format 200000"},
      {"nan", "invalid syntax \"nan\""},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_of(parse(c.text, numeric)), c.chain) << c.text.substr(0, 20);
}

// Values round to s decimals, with halves going away from zero. -0.005 becomes -0.01, {100} at
// weight -1, and -0.004 becomes zero with a positive sign. A carry can add a group in front:
// 9999.5 in numeric(5,0) becomes 10000, {1} at weight 1.
TEST(NumericPSColumn, RoundsHalvesAwayFromZero) {
  struct Case {
    uint32_t precision, scale;
    const char* text;
    NumericData expect;
  } cases[] = {
      {5, 2, "123.456", {{123, 4600}, 0, 2, kPos}},
      {5, 2, "123.454", {{123, 4500}, 0, 2, kPos}},
      {5, 2, "0.001", {{}, 0, 2, kPos}},
      {5, 2, "-0.005", {{100}, -1, 2, kNeg}},
      {5, 2, "-0.004", {{}, 0, 2, kPos}},
      {5, 2, "99.995", {{100}, 0, 2, kPos}},
      {5, 2, "1", {{1}, 0, 2, kPos}},
      {5, 2, "1e-9", {{}, 0, 2, kPos}},
      {2, 2, "0.5", {{5000}, -1, 2, kPos}},
      {2, 2, "0.994", {{9900}, -1, 2, kPos}},
      {10, 0, "0.5", {{1}, 0, 0, kPos}},
      {10, 0, "-0.5", {{1}, 0, 0, kNeg}},
      {10, 0, "0.49", {{}, 0, 0, kPos}},
      {10, 0, "12345.5", {{1, 2346}, 1, 0, kPos}},
      {10, 0, "1.5e3", {{1500}, 0, 0, kPos}},
      // A carry through a whole digit, and out of the first digit.
      {5, 1, "999.96", {{1000}, 0, 1, kPos}},
      {5, 0, "9999.5", {{1}, 1, 0, kPos}},
      {9, 3, "99999.9995", {{10}, 1, 3, kPos}},
      {20, 18, "1.123456789012345678901", {{1, 1234, 5678, 9012, 3456, 7900}, 0, 18, kPos}},
      // The rounding digit sits right after the last kept base digit.
      {12, 4, "0.12345", {{1235}, -1, 4, kPos}},
      {12, 4, "0.12344999", {{1234}, -1, 4, kPos}},
      // Scale above precision: only values below 10^(p - s) fit.
      {2, 3, "0.099", {{990}, -1, 3, kPos}},
      {2, 3, "0.0005", {{10}, -1, 3, kPos}},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text, PgType::numeric_ps(c.precision, c.scale));
    ASSERT_TRUE(value.has_value()) << c.text << ": " << support::error_chain(value.error());
    EXPECT_EQ(*value, c.expect) << "numeric(" << c.precision << "," << c.scale << ") " << c.text;
  }
}

// The check runs after rounding. The value must be below 10^(p-s), and the message ends with that
// limit, written "1." when p equals s. 999.995 in numeric(5,2) rounds to 1000.00 and is refused,
// while 999.994 rounds to 999.99 and fits.
TEST(NumericPSColumn, PrecisionOverflow) {
  struct Case {
    uint32_t precision, scale;
    const char* text;
    const char* limit;  // the end of the message; "" when the value fits
  } cases[] = {
      {5, 2, "999.995", "10^3."},
      {5, 2, "999.994", ""},
      {5, 2, "-1000", "10^3."},
      {2, 2, "1", "1."},
      {2, 2, "0.995", "1."},
      {10, 0, "9999999999.5", "10^10."},
      {10, 0, "9999999999.4", ""},
      {4, 1, "999.96", "10^3."},
      {2, 3, "0.1", "10^-1."},
      {2, 3, "0.0995", "10^-1."},
      {38, 0, "1e37", ""},
      {38, 0, "1e38", "10^38."},
      {3, 0, "0.0000000000000000000000001e27", ""},
      {3, 0, "0.0000000000000000000000001e28", "10^3."},
      {8, 3, "99999.9995", "10^5."},
  };
  for (const auto& c : cases) {
    // An empty limit means the value must fit.
    const std::string expect = *c.limit == '\0'
                                   ? "ok"
                                   : "Numeric field overflow: A field with precision " + std::to_string(c.precision) +
                                         ", scale " + std::to_string(c.scale) +
                                         " must round to an absolute value less than " + c.limit;
    EXPECT_EQ(chain_of(parse(c.text, PgType::numeric_ps(c.precision, c.scale))), expect)
        << "numeric(" << c.precision << "," << c.scale << ") " << c.text;
  }
}

// Each constructor gives its own message and no cause.
TEST(NumericErrors, Messages) {
  struct Case {
    Error error;
    const char* message;
  } cases[] = {
      {Error::invalid_syntax("1.2.3"), "invalid syntax \"1.2.3\""},
      {Error::value_overflows(-1073741823), "Value overflows numeric format -1073741823"},
      {Error::numeric_field_overflow(5, 2, 3),
       "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less than 10^3."},
      {Error::numeric_field_overflow(2, 2, 0),
       "Numeric field overflow: A field with precision 2, scale 2 must round to an absolute value less than 1."},
      {Error::dscale_too_big(16384), "Scale overflows for numeric format 16384"},
      {Error::dscale_too_small(-1), "Scale underlows for numeric format -1"},
      {Error::weight_too_big(32768), "Weight overflows for numeric format 32768"},
      {Error::weight_too_small(-32769), "Weight underlows for numeric format -32769"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

// The same NumericData is reused. A 40-digit value leaves ten groups behind, and each later parse
// must replace all of them. The scale comes from the column type, so 7 in numeric(3,1) gets scale
// 1.
TEST(NumericColumn, ReusedDigitsAreReplacedWhole) {
  NumericData data;
  const PgType numeric = PgType::simple(PgType::Kind::kNumeric);
  ASSERT_TRUE(parse_into("1234567890123456789012345678901234567890", numeric, data).has_value());
  ASSERT_TRUE(parse_into("-0.5", numeric, data).has_value());
  EXPECT_EQ(data, (NumericData{{5000}, -1, 1, kNeg}));
  ASSERT_TRUE(parse_into("NaN", numeric, data).has_value());
  EXPECT_EQ(data, (NumericData{{}, 0, 0, NumericSign::kNan}));
  ASSERT_TRUE(parse_into("7", PgType::numeric_ps(3, 1), data).has_value());
  EXPECT_EQ(data, (NumericData{{7}, 0, 1, kPos}));
}

}  // namespace
}  // namespace tarn::types::numeric
