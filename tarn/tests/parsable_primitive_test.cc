/*
 * Tests parse and parse_into, which turn one field's text into a PgObject, into NULL, or into an
 * error chain that names the field and the column's canonical type name. Small helpers build
 * column descriptions, unwrap a parsed value while failing the test on an error or NULL, and
 * rebuild the exact expected error chain. Table-driven cases cover NULL rules, bool, integers,
 * floats, text lengths, UUID, date and time, numeric, timetz offsets and XML.
 * detail::parse_double, the digit-word helpers and the word-wise char counter are each checked
 * against a plain reference. The last tests parse one text after another into the same output
 * object.
 */
#include "tarn/src/types/parsable_primitive.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/src/types/digit_words.h"
#include "tarn/src/types/varchars.h"

namespace tarn::parsable_primitive {
namespace {

using Kind = PgType::Kind;
using Tag = PgType::Kind;

// Columns default to NOT NULL and to the name "col", which is the field name every expected chain
// below carries unless a test passes its own.
ColumnDescription column(PgType type, bool not_null = true, std::string name = "col") {
  return ColumnDescription{std::move(name), std::move(type), not_null};
}
ColumnDescription column(Kind kind, bool not_null = true) { return column(PgType::simple(kind), not_null); }

// The parsed value, failing the test on an error or NULL.
PgObject value_of(std::string_view text, const ColumnDescription& col, bool quoted = false) {
  // Unquoted text here unless a test asks otherwise; quoting only matters for the empty-field
  // rules.
  auto result = parse(text, quoted, col);
  if (!result) {
    // The whole chain goes into the failure message so the log shows the failing text and its
    // cause; an empty PgObject is returned so the caller can go on checking.
    ADD_FAILURE() << "\"" << text << "\": " << support::error_chain(result.error());
    return {};
  }
  if (!*result) {
    ADD_FAILURE() << "\"" << text << "\": NULL";
    return {};
  }
  return **result;
}

// The whole error chain of a failed parse, or "" when it succeeded.
std::string failure(std::string_view text, const ColumnDescription& col, bool quoted = false) {
  auto result = parse(text, quoted, col);
  // A successful parse yields "", which never equals a chain built by chain(), so an unexpected
  // success still fails the comparison.
  return result ? std::string() : support::error_chain(result.error());
}

std::string chain(const std::string& field, const std::string& text, const std::string& type,
                  const std::string& cause) {
  // Rebuilds the parser's layout character for character: the field line, one indented arrow line
  // per cause, and the innermost cause last. The tests compare whole strings, so this wording must
  // match the parser's exactly.
  return "Failed parsing of field " + field + "\nCaused by:\n  -> Cannot to parse \"" + text + "\" as " + type +
         "\n  -> " + cause;
}

TEST(EmptyField, NullRulesByTypeQuotingAndNullability) {
  struct Case {
    PgType type;
    bool quoted;
    bool not_null;
    const char* expect;  // "NULL", "empty" or the chain of UnexpectedNull
  } cases[] = {
      {PgType::simple(Kind::kInteger), false, false, "NULL"},
      {PgType::simple(Kind::kInteger), true, false, "NULL"},
      {PgType::simple(Kind::kInteger), false, true, "Unexpected NULL. Column name: 'col'"},
      {PgType::simple(Kind::kText), true, true, "empty"},
      {PgType::simple(Kind::kVarchar), true, false, "empty"},
      {PgType::simple(Kind::kText), false, false, "NULL"},
      {PgType::simple(Kind::kText), false, true, "Unexpected NULL. Column name: 'col'"},
      // Only unbounded varchar and text keep a quoted empty text.
      {PgType::varchar_n(5), true, false, "NULL"},
      {PgType::char_n(3), true, false, "NULL"},
      {PgType::simple(Kind::kXml), true, false, "NULL"},
      {PgType::simple(Kind::kBytea), true, false, "NULL"},
      {PgType::varchar_n(5), true, true, "Unexpected NULL. Column name: 'col'"},
      {PgType::simple(Kind::kBool), false, false, "NULL"},
      {PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat), true, true,
       "Unexpected NULL. Column name: 'col'"},
      // The server declares serial columns NOT NULL, whatever the description says.
      {PgType::simple(Kind::kSmallSerial), false, false, "Unexpected NULL. Column name: 'col'"},
      {PgType::simple(Kind::kSerial), true, false, "Unexpected NULL. Column name: 'col'"},
      {PgType::simple(Kind::kBigSerial), false, false, "Unexpected NULL. Column name: 'col'"},
  };
  // Every case parses the empty text; the expect string selects one of three checks: a successful
  // NULL, an empty value, or an UnexpectedNull error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.name() + (c.quoted ? " quoted" : "") + (c.not_null ? " not null" : ""));
    auto result = parse("", c.quoted, column(c.type, c.not_null));
    // NULL means the outer result succeeded but holds no value.
    if (std::string(c.expect) == "NULL") {
      ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(result->has_value());
    } else if (std::string(c.expect) == "empty") {
      ASSERT_TRUE(result.has_value() && result->has_value());
      EXPECT_EQ((*result)->bytes, "");
      // The empty value keeps the column's own tag: text stays kText and unbounded varchar stays
      // kVarchar.
      EXPECT_EQ((*result)->kind, c.type.kind == Kind::kText ? Tag::kText : Tag::kVarchar);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), ParseError::Kind::kUnexpectedNull);
      EXPECT_EQ(support::error_chain(result.error()), c.expect);
    }
  }
}

TEST(Bool, IdentifierTableExactCase) {
  const char* trues[] = {"t", "T", "1", "Y", "y", "on", "ON", "YES", "yes", "true", "TRUE"};
  const char* falses[] = {"f", "F", "0", "N", "n", "no", "NO", "off", "OFF", "false", "FALSE"};
  const auto col = column(Kind::kBool);
  // Only these spellings pass, each all-lowercase or all-uppercase or as a single letter; mixed
  // case such as "Yes" is refused in the next test.
  for (const char* text : trues) EXPECT_EQ(value_of(text, col), PgObject::boolean(true)) << text;
  for (const char* text : falses) EXPECT_EQ(value_of(text, col), PgObject::boolean(false)) << text;
}

TEST(Bool, TrimsUnicodeWhitespaceOnly) {
  const auto col = column(Kind::kBool);
  struct Case {
    std::string text;
    int expect;  // 1 true, 0 false, -1 refused
  } cases[] = {
      {"  t  ", 1},
      {"\tno\r\n", 0},
      {"\xC2\xA0yes\xE3\x80\x80", 1},  // no-break space, ideographic space
      {"\xE2\x80\x8A"
       "off"
       "\xE2\x80\xA8",
       0},  // hair space, line separator
      {"\xE1\x9A\x80"
       "1",
       1},  // ogham space mark
      {"\xE2\x80\x8B"
       "t",
       -1},  // zero-width space is no white space
      {"Yes", -1},
      {"True", -1},
      {"oN", -1},
      {"tr ue", -1},
      {"yes.", -1},
  };
  // Unicode white space around the identifier is trimmed before matching, while inner spaces,
  // trailing punctuation and the zero-width space are not, so those texts are refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse(c.text, false, col);
    // A negative expect marks a refused text; the refusal has a single cause line and no "Cannot
    // to parse" line.
    if (c.expect < 0) {
      ASSERT_FALSE(result.has_value());
      // The identifier is reported as it arrived, untrimmed.
      EXPECT_EQ(support::error_chain(result.error()),
                "Failed parsing of field col\nCaused by:\n  -> Unsupported bool identifier: \"" + c.text + "\"");
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(**result, PgObject::boolean(c.expect == 1));
    }
  }
}

TEST(Integers, AcceptedValuesAndTheirTags) {
  struct Case {
    Kind kind;
    const char* text;
    Tag tag;
    int64_t expect;
  } cases[] = {
      {Kind::kInteger, "+42", Tag::kInteger, 42},
      {Kind::kInteger, "-0", Tag::kInteger, 0},
      {Kind::kInteger, "000123", Tag::kInteger, 123},
      {Kind::kInteger, "00000000000000000000042", Tag::kInteger, 42},
      {Kind::kSmallInt, "-0000032768", Tag::kSmallInt, -32768},
      {Kind::kInteger, "2147483647", Tag::kInteger, 2147483647},
      {Kind::kInteger, "-2147483648", Tag::kInteger, -2147483648LL},
      {Kind::kSerial, "7", Tag::kSerial, 7},
      {Kind::kSmallInt, "-32768", Tag::kSmallInt, -32768},
      {Kind::kSmallInt, "32767", Tag::kSmallInt, 32767},
      {Kind::kSmallSerial, "+1", Tag::kSmallSerial, 1},
      {Kind::kBigInt, "9223372036854775807", Tag::kBigInt, INT64_MAX},
      {Kind::kBigInt, "-9223372036854775808", Tag::kBigInt, INT64_MIN},
      {Kind::kBigSerial, "12", Tag::kBigSerial, 12},
      {Kind::kOid, "4294967295", Tag::kOid, 4294967295LL},
      {Kind::kOid, "+0", Tag::kOid, 0},
  };
  // Each integer kind keeps its own tag, so a serial column yields kSerial, not kInteger. Leading
  // zeros and one sign are accepted, and oid reaches 4294967295, the largest 32-bit unsigned
  // value.
  for (const auto& c : cases) {
    EXPECT_EQ(value_of(c.text, column(c.kind)), PgObject::with_integer(c.tag, c.expect)) << c.text;
  }
}

TEST(Integers, RefusedTextsCarryTheIntegerError) {
  constexpr const char* kInvalid = "invalid digit found in string";
  constexpr const char* kLarge = "number too large to fit in target type";
  constexpr const char* kSmall = "number too small to fit in target type";
  struct Case {
    Kind kind;
    const char* text;
    const char* cause;
  } cases[] = {
      {Kind::kInteger, " 42", kInvalid},
      {Kind::kInteger, "42 ", kInvalid},
      {Kind::kInteger, "+", kInvalid},
      {Kind::kInteger, "-", kInvalid},
      {Kind::kInteger, "+-1", kInvalid},
      {Kind::kInteger, "1_000", kInvalid},
      {Kind::kInteger, "0x10", kInvalid},
      {Kind::kInteger, "4.0", kInvalid},
      {Kind::kInteger, "2147483648", kLarge},
      {Kind::kInteger, "-2147483649", kSmall},
      // Read left to right: the overflow comes before the stray letter.
      {Kind::kInteger, "99999999999x", kLarge},
      {Kind::kSmallInt, "-32769", kSmall},
      {Kind::kSmallInt, "32768", kLarge},
      {Kind::kBigInt, "9223372036854775808", kLarge},
      {Kind::kBigInt, "-9223372036854775809", kSmall},
      {Kind::kOid, "-1", kInvalid},
      {Kind::kOid, "-0", kInvalid},
      {Kind::kOid, "4294967296", kLarge},
  };
  for (const auto& c : cases) {
    const auto type = PgType::simple(c.kind);
    // Only the innermost cause differs between cases. Blanks, doubled signs, separators, hex and
    // decimal points give the invalid digit cause, while range failures say which bound was
    // passed; oid takes no minus sign at all, even on zero.
    EXPECT_EQ(failure(c.text, column(type)), chain("col", c.text, type.name(), c.cause)) << c.text;
  }
}

// Comparing bit patterns tells -0 from 0 and lets NaN be checked, though NaN never equals itself.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
uint64_t bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(Floats, SpecialTextsGiveTheStandardValues) {
  // Both widths must give one fixed quiet NaN pattern, so the NaN's payload is checked as well as
  // its being NaN.
  EXPECT_EQ(bits(value_of("NaN", column(Kind::kReal)).real), 0x7FC00000u);
  EXPECT_EQ(bits(value_of("NaN", column(Kind::kDoublePrecision)).double_precision), 0x7FF8000000000000u);
  EXPECT_EQ(value_of("Infinity", column(Kind::kReal)).real, std::numeric_limits<float>::infinity());
  EXPECT_EQ(value_of("-Infinity", column(Kind::kDoublePrecision)).double_precision,
            -std::numeric_limits<double>::infinity());
}

TEST(Floats, DecimalTextsRoundToNearest) {
  struct Case {
    const char* text;
    uint32_t real;  // bit patterns of the nearest values
    uint64_t double_;
  } cases[] = {
      {"1e3", 0x447A0000u, 0x408F400000000000u},
      {"+1.5", 0x3FC00000u, 0x3FF8000000000000u},
      {"-0", 0x80000000u, 0x8000000000000000u},
      {".5", 0x3F000000u, 0x3FE0000000000000u},
      {"5.", 0x40A00000u, 0x4014000000000000u},
      {"1E-2", 0x3C23D70Au, 0x3F847AE147AE147Bu},
      {"0.1", 0x3DCCCCCDu, 0x3FB999999999999Au},
      {"inf", 0x7F800000u, 0x7FF0000000000000u},
      {"-INFINITY", 0xFF800000u, 0xFFF0000000000000u},
      {"+Inf", 0x7F800000u, 0x7FF0000000000000u},
      {"nan", 0x7FC00000u, 0x7FF8000000000000u},
      // Halfway between two floats (1 + 2^-24): ties to even, down.
      {"1.000000059604644775390625", 0x3F800000u, 0x3FF0000010000000u},
      // Largest float, and the first text that rounds past it.
      {"3.4028235e38", 0x7F7FFFFFu, 0x47EFFFFFE54DAFF8u},
      {"3.4028236e38", 0x7F800000u, 0x47EFFFFFF514A7BCu},
      // Subnormals; below half the smallest one the nearest value is zero.
      {"1.4e-45", 0x00000001u, 0x369FF868BF4D956Au},
      {"7e-46", 0x00000000u, 0x368FF868BF4D956Au},
      {"-1e-400", 0x80000000u, 0x8000000000000000u},
      {"1e400", 0x7F800000u, 0x7FF0000000000000u},
      {"0.000000000000000000001e421", 0x7F800000u, 0x7FF0000000000000u},
      {"123456789e-400", 0x00000000u, 0x0000000000000000u},
      {"4.9406564584124654e-324", 0x00000000u, 0x0000000000000001u},
      {"1.7976931348623157e308", 0x7F800000u, 0x7FEFFFFFFFFFFFFFu},
  };
  // Each text is parsed as real and as double precision. The ranges differ: 3.4028236e38 and
  // 1.7976931348623157e308 become infinity as real yet stay finite as double.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(bits(value_of(c.text, column(Kind::kReal)).real), c.real);
    EXPECT_EQ(bits(value_of(c.text, column(Kind::kDoublePrecision)).double_precision), c.double_);
  }
}

// Plain decimals ("-123.456") take a shortcut past from_chars; it must give the very same bits,
// at its limits (2^53, 19 digits, 22 fraction digits) and just past them, and on a sweep of
// decimals shaped like the metrics files' values.
TEST(Floats, PlainDecimalsAgreeWithFromChars) {
  // The reference must consume the whole text with no error; only then are its bits the ones to
  // match.
  auto reference = [](const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    return bits(value);
  };
  // Fixed texts sit on the shortcut's limits named above and just past them, such as 2^53 =
  // 9007199254740992 and one above it, 19 against 20 digits, and long zero-padded fractions.
  std::vector<std::string> texts = {
      "0", "-0", "0.0", "-0.000000", "42", "-1", "0.1", "0.3", "664.605751", "-50.304515", "999.999999",
      "9007199254740992", "9007199254740993", "-9007199254740993", "900719925474099.3", "900719925474099.5",
      "1234567890123456789", "12345678901234567890", "0.1234567890123456789", "1.0000000000000000000001",
      "0.0000000000000000000001", "0.00000000000000000000001", "4503599627370495.5", "4503599627370497.5", "00012.5000",
      "1.7976931348623157", "123456789012345678901234567890", "2.2250738585072014",
      // Runs of digits around the eight bytes read at once.
      "1234567", "12345678", "-1234567", "-12345678", "1234567.1234567", "-9999999.9999999", "1234567.12345678",
      "12345678.1234567", "0000000.0000001", "9999999", "1.1234567", "1.12345678", "-0.0000001"};
  // A fixed seed makes the 20000 generated texts the same on every run; next yields the
  // generator's upper 31 bits.
  uint64_t state = 42;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  constexpr uint64_t kWholeLimits[] = {10, 1000, 100000, 10000000, 1000000000};
  for (int i = 0; i < 20000; ++i) {
    // The whole part is bounded by one of five powers of ten picked at random, so short and long
    // integer parts are both common.
    const uint64_t whole = next() % kWholeLimits[next() % std::size(kWholeLimits)], fraction = next() % 1000000000;
    // Zero digits gives a plain integer with no decimal point; otherwise 1 to 9 fraction digits
    // are taken.
    const int digits = static_cast<int>(next() % 10);
    std::string text = (next() % 2 ? "-" : "") + std::to_string(whole);
    if (digits > 0) {
      std::string f = std::to_string(fraction);
      // Left-padding to nine digits keeps leading fraction zeros: fraction 4512 becomes
      // "000004512", and 3 digits give ".000".
      f.insert(0, 9 - f.size(), '0');
      text += "." + f.substr(0, static_cast<size_t>(digits));
    }
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // ASSERT stops at the first mismatch, so the log names one text instead of thousands.
    const auto parsed = detail::parse_double(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    ASSERT_EQ(bits(*parsed), reference(text)) << text;
  }
}

// Eight bytes at a time: every byte value at every place of the word, against a byte loop;
// the value of every run length of random digits.
TEST(DigitWords, AgreeWithAByteLoop) {
  namespace words = types::digit_words;
  // A word of eight '7' bytes gets one byte replaced; leading_digits must give 8 when that byte is
  // a digit, otherwise the place of the first non-digit. All 256 byte values are tried, including
  // those with the high bit set.
  for (unsigned place = 0; place < 8; ++place) {
    for (unsigned byte = 0; byte < 256; ++byte) {
      char text[8];
      std::memset(text, '7', sizeof text);
      text[place] = static_cast<char>(byte);
      const bool digit = byte >= '0' && byte <= '9';
      ASSERT_EQ(words::leading_digits(words::load(text)), digit ? 8 : place) << place << " " << byte;
    }
  }
  uint64_t state = 7;
  for (int i = 0; i < 10000; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    char text[8];
    uint64_t expected = 0;
    // The run length n is 1 to 8, from the top four bits of the state, and byte k is the state's
    // k-th four-bit group modulo 10; for n = 3 and text "4071…" the expected value is 407.
    const unsigned n = 1 + static_cast<unsigned>(state >> 60) % 8;
    for (unsigned k = 0; k < 8; ++k) {
      text[k] = static_cast<char>('0' + (state >> (4 * k)) % 10);
      if (k < n) expected = expected * 10 + static_cast<uint64_t>(text[k] - '0');
    }
    // Only when n < 8 is there a byte after the run to overwrite.
    if (n < 8) text[n] = 'x';  // whatever follows the run does not count
    ASSERT_EQ(words::value(words::load(text), n), expected) << std::string(text, 8) << " " << n;
  }
}

TEST(Floats, RefusedTexts) {
  for (const char* text :
       {" 1",     "1 ",       "+",       "-",    "+-1", "--1", "1e",   "e5",   ".",       "1.2.3",           "0x10",
        "nan(1)", "NaN(abc)", "infinit", "Nan ", "1,5", "١",   "1.5x", "123x", "12.34.5", "1234567.123456x", "1-2",
        "1:5",    "1/2",      "1.2:",    "1.2/", "9;"}) {
    for (Kind kind : {Kind::kReal, Kind::kDoublePrecision}) {
      const auto type = PgType::simple(kind);
      EXPECT_EQ(failure(text, column(type)), chain("col", text, type.name(), "invalid float literal")) << text;
    }
  }
  // A NUL byte ends no run of digits early: the text is refused, not read up to it.
  for (const std::string& text : {std::string("12\0", 3), std::string("1.5\0", 4), std::string("1\0.5", 4)}) {
    EXPECT_FALSE(detail::parse_double(text).has_value()) << text.size();
  }
}

TEST(Strings, TextTypesKeepTheTextUnchanged) {
  struct Case {
    PgType type;
    Tag tag;
  } cases[] = {
      {PgType::simple(Kind::kVarchar), Tag::kVarchar}, {PgType::simple(Kind::kText), Tag::kText},
      {PgType::simple(Kind::kXml), Tag::kXml},         {PgType::simple(Kind::kBytea), Tag::kBytea},
      {PgType::varchar_n(20), Tag::kVarcharN},
  };
  for (const auto& c : cases) {
    for (const char* text : {"  spaced  ", "\\x41", "caf\xC3\xA9", "\"quoted\""}) {
      EXPECT_EQ(value_of(text, column(c.type)), PgObject::with_bytes(c.tag, text)) << c.type.name() << " " << text;
    }
  }
}

// The server's text types end at a NUL byte, so a text holding one is refused; bytea keeps it.
TEST(Strings, TextTypesRefuseANulByte) {
  const std::string text("a\0b", 3);
  // char(n) and varchar(n) refuse the NUL too, before any length check, with the same cause as the
  // unbounded text types.
  for (const PgType& type : {PgType::simple(Kind::kVarchar), PgType::simple(Kind::kText), PgType::simple(Kind::kXml),
                             PgType::varchar_n(20), PgType::char_n(5)}) {
    EXPECT_EQ(failure(text, column(type)), chain("col", text, type.name(), "text holds a NUL byte (0x00)"))
        << type.name();
  }
  // The same three bytes are kept unchanged in a bytea column.
  EXPECT_EQ(value_of(text, column(PgType::simple(Kind::kBytea))), PgObject::with_bytes(Tag::kBytea, text));
}

TEST(Strings, LengthLimitCountsCodePoints) {
  struct Case {
    PgType type;
    std::string text;
    std::string expect;  // value, or the cause of the failure
    bool fails;
  } cases[] = {
      {PgType::char_n(3), "ab", "ab ", false},
      {PgType::char_n(3), "abc", "abc", false},
      {PgType::char_n(3), "abcd", "Too many chars. Maximal: 3. Detected: 4.", true},
      {PgType::char_n(3), "h\xC3\xA9h", "h\xC3\xA9h", false},                 // 4 bytes, 3 characters
      {PgType::char_n(4), "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80   ", false},  // one 4-byte character
      {PgType::char_n(1), " ", " ", false},
      {PgType::varchar_n(3), "ab", "ab", false},  // varchar is not padded
      {PgType::varchar_n(3), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", false},
      {PgType::varchar_n(3), "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC!", "Too many chars. Maximal: 3. Detected: 4.", true},
      // Texts from 32 bytes on are counted word by word.
      {PgType::varchar_n(40), std::string(40, 'x'), std::string(40, 'x'), false},
      {PgType::varchar_n(40), std::string(41, 'x'), "Too many chars. Maximal: 40. Detected: 41.", true},
      {PgType::char_n(20),
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9   ",
       false},
  };
  // Lengths are counted in code points, not bytes, and char(n) pads with spaces up to n code
  // points; the last case, 17 two-byte characters, is 34 bytes, so it takes the word-wise path and
  // gets 3 spaces of padding to reach 20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.name() + " " + c.text);
    if (c.fails) {
      EXPECT_EQ(failure(c.text, column(c.type)), chain("col", c.text, c.type.name(), c.expect));
    } else {
      // Only char(n) and varchar(n) appear here, so the tag follows from the kind.
      const Tag tag = c.type.kind == Kind::kCharN ? Tag::kCharN : Tag::kVarcharN;
      EXPECT_EQ(value_of(c.text, column(c.type)), PgObject::with_bytes(tag, c.expect));
    }
  }
}

TEST(Strings, WordCountAgreesWithByteCount) {
  // Every length across the word boundaries, with multi-byte characters at every offset.
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F"};
  std::string text;
  // Text grows one piece per step, from 1- to 4-byte characters plus the 0x7F byte, in an order
  // mixed by (i*7 + i/3) % 5, so every length across the word boundaries is counted both ways.
  for (size_t i = 0; i < 200; ++i) {
    text += pieces[(i * 7 + i / 3) % 5];
    EXPECT_EQ(types::varchars::count_chars(text), types::varchars::count_chars_bytewise(text)) << i;
    // Dropping the first 0 to 4 bytes shifts where each word begins and can start the view inside
    // a multi-byte character; both counters must still agree.
    const std::string_view shifted = std::string_view(text).substr(i % 5);
    EXPECT_EQ(types::varchars::count_chars(shifted), types::varchars::count_chars_bytewise(shifted)) << i;
  }
}

TEST(Uuid, FourFormsGiveTheSameBytes) {
  const std::array<uint8_t, 16> expect = {0xA0, 0xEE, 0xBC, 0x99, 0x9C, 0x0B, 0x4E, 0xF8,
                                          0xBB, 0x6D, 0x6B, 0xB9, 0xBD, 0x38, 0x0A, 0x11};
  // Five texts in four forms: plain 32 hex digits, hyphenated 36 in either case, braced 38, and
  // the 45-character urn:uuid: form; hex digits are read case-insensitively.
  for (const char* text : {"a0eebc999c0b4ef8bb6d6bb9bd380a11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
                           "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}",
                           "urn:uuid:a0eebc99-9c0b-4EF8-bb6d-6bb9bd380a11"}) {
    const PgObject object = value_of(text, column(Kind::kUUID));
    EXPECT_EQ(object.kind, Tag::kUUID);
    EXPECT_EQ(object.uuid, expect) << text;
  }
}

TEST(Uuid, RefusedShapesNameTheFault) {
  struct Case {
    const char* text;
    const char* cause;
  } cases[] = {
      {"a0eebc99", "invalid length: expected 32, 36, 38 or 45 characters, found 8"},
      {"a0eebc999c0b4ef8bb6d6bb9bd380a1", "invalid length: expected 32, 36, 38 or 45 characters, found 31"},
      {"a0eebc999c0b4ef8bb6d6bb9bd380a1g", "invalid character: expected a hexadecimal digit, found 'g' at 31"},
      {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1\xC3\xA9"
       "",
       "invalid length: expected 32, 36, 38 or 45 characters, found 37"},
      {"a0eebc99-9c0b-4ef8-bb6d6-bb9bd380a11", "invalid group separator: expected '-', found '6' at 23"},
      {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a\xC3\xA9",
       "invalid character: expected a hexadecimal digit, found '\xC3\xA9' at 34"},
      {"(a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11)", "invalid braces: expected '{' first and '}' last"},
      {"{a0eebc99+9c0b-4ef8-bb6d-6bb9bd380a11}", "invalid group separator: expected '-', found '+' at 9"},
      {"URN:UUID:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "invalid prefix: expected urn:uuid:"},
  };
  // Lengths are counted in bytes, so a trailing two-byte character gives 37, and positions are
  // 0-based from the first byte, the brace included: the '+' after eight hex digits sits at 9. A
  // bad hex character is shown whole even when it takes two bytes, and the urn prefix must be
  // lowercase.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text, column(Kind::kUUID)), chain("col", c.text, "uuid", c.cause));
}

TEST(Dispatch, DateTimeAndNumericColumnsGiveTheirTags) {
  struct Case {
    PgType type;
    const char* text;
    PgObject expect;
  } cases[] = {
      {PgType::with_format(Kind::kDate, kDefaultDateFormat), "2000-03-01", PgObject::with_integer(Tag::kDate, 60)},
      {PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat), "2000-01-01 00:00:01.5",
       PgObject::with_integer(Tag::kTimestamp, 1'500'000)},
      {PgType::with_format(Kind::kTime, kDefaultTimeFormat), "23:59:60",
       PgObject::with_integer(Tag::kTime, 86'400'000'000)},
  };
  // Dates count days and timestamps microseconds from 2000-01-01: March 1st is 31 + 29 = 60 days
  // on in the leap year 2000, and 1.5 s is 1,500,000 µs. The leap second 23:59:60 reads as 86,400
  // s, one past the day's last second.
  for (const auto& c : cases) EXPECT_EQ(value_of(c.text, column(c.type)), c.expect) << c.text;

  PgObject timetz = value_of("12:00:00+03:00", column(PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat)));
  EXPECT_EQ(timetz.kind, Tag::kTimeTz);
  EXPECT_EQ(timetz.integer, 43'200'000'000);
  // The zone is stored in seconds west of UTC, so +03:00 is -3 × 3600 = -10800, while the time
  // itself stays the local 12:00 in microseconds.
  EXPECT_EQ(timetz.zone, -10800);

  PgObject numeric = value_of("1.50", column(Kind::kNumeric));
  EXPECT_EQ(numeric.kind, Tag::kNumeric);
  // 1.50 is stored as base-10000 groups 1 and 5000 with a scale of 2, so the written trailing zero
  // is kept.
  EXPECT_EQ(numeric.numeric, (NumericData{{1, 5000}, 0, 2, NumericSign::kPositive}));
  PgObject numeric_ps = value_of("123.456", column(PgType::numeric_ps(5, 2)));
  EXPECT_EQ(numeric_ps.kind, Tag::kNumericPS);
  // numeric(5, 2) rounds 123.456 to 123.46, stored as groups 123 and 4600, with its own kNumericPS
  // tag.
  EXPECT_EQ(numeric_ps.numeric, (NumericData{{123, 4600}, 0, 2, NumericSign::kPositive}));
}

TEST(Dispatch, FailuresReportTheColumnsCanonicalTypeName) {
  struct Case {
    PgType type;
    const char* text;
    const char* cause;
  } cases[] = {
      {PgType::simple(Kind::kDoublePrecision), "x", "invalid float literal"},
      {PgType::char_n(5), "abcdef", "Too many chars. Maximal: 5. Detected: 6."},
      {PgType::char_n(1), "ab", "Too many chars. Maximal: 1. Detected: 2."},
      {PgType::varchar_n(2), "abc", "Too many chars. Maximal: 2. Detected: 3."},
      {PgType::numeric_ps(5, 2), "999.995",
       "Numeric field overflow: A field with precision 5, scale 2 must round to an absolute value less than 10^3."},
      {PgType::numeric_ps(12, 0), "x", "invalid syntax \"x\""},
      {PgType::with_format(Kind::kTime, kDefaultTimeFormat), "25:00:00", "input is out of range"},
      {PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat), "12:00:00", "premature end of input"},
      {PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat), "2000-01-01", "premature end of input"},
      {PgType::with_format(Kind::kDate, kDefaultDateFormat), "2000-02-30", "input is out of range"},
  };
  for (const auto& c : cases) {
    // The column is named "metric" here so the chain's field line must come from the description,
    // and the type line from the column's canonical name. 999.995 rounds to 1000.00 at scale 2,
    // which needs four integer digits where precision 5 minus scale 2 allows three.
    EXPECT_EQ(failure(c.text, column(c.type, true, "metric")), chain("metric", c.text, c.type.name(), c.cause))
        << c.type.name();
  }
  EXPECT_EQ(PgType::simple(Kind::kDoublePrecision).name(), "double precision");
  EXPECT_EQ(PgType::char_n(5).name(), "char(5)");
  // The chain stops at the numeric error's own cause.
  EXPECT_EQ(failure("1e5x", column(Kind::kNumeric)),
            chain("col", "1e5x", "numeric", "Cannot parse exponent \"5x\"") + "\n  -> invalid digit found in string");
}

// The server keeps a zone within 15:59:59 of UTC; every offset the loader stores must read
// back there (the server test checks the same texts against the server's own input).
TEST(TimeTz, OffsetsFromSixteenHoursOnAreRefused) {
  const PgType standard = PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat);
  // The compact format reads offsets without a colon, yet its refusal prints the offset as +16:00.
  const PgType compact = PgType::with_format(Kind::kTimeTz, "%H:%M:%S%z");
  struct Case {
    PgType type;
    const char* text;
    int32_t zone;       // seconds west of UTC, when accepted
    const char* cause;  // the cause of the refusal, or nullptr
  } cases[] = {
      {standard, "12:00:00+15:59", -(15 * 3600 + 59 * 60), nullptr},
      {standard, "12:00:00-15:59", 15 * 3600 + 59 * 60, nullptr},
      {standard, "23:59:59+00:00", 0, nullptr},
      {compact, "12:00:00-1559", 15 * 3600 + 59 * 60, nullptr},
      {standard, "12:00:00+16:00", 0, "time zone offset +16:00 is beyond the server's limit of 15:59"},
      {standard, "12:00:00-16:00", 0, "time zone offset -16:00 is beyond the server's limit of 15:59"},
      {standard, "12:00:00+23:59", 0, "time zone offset +23:59 is beyond the server's limit of 15:59"},
      {compact, "12:00:00+1600", 0, "time zone offset +16:00 is beyond the server's limit of 15:59"},
      {standard, "12:00:00+24:00", 0, "input is out of range"},
  };
  // Accepted offsets flip sign, +15:59 giving -(15 × 3600 + 59 × 60) seconds; 16:00 to 23:59 get
  // the server-limit cause, while +24:00 is refused with the general range cause.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.cause == nullptr) {
      EXPECT_EQ(value_of(c.text, column(c.type)).zone, c.zone);
    } else {
      EXPECT_EQ(failure(c.text, column(c.type)), chain("col", c.text, c.type.name(), c.cause));
    }
  }
}

// XML content as the server's xml input reads it (xmloption content): an optional declaration,
// then a well-balanced chunk, or a whole document when a DOCTYPE comes first. The server test
// runs the same texts through the server.
TEST(Xml, AcceptsWellFormedContentOnly) {
  struct Case {
    const char* text;
    const char* cause;  // the start of the refusal's cause, or nullptr when accepted
  } cases[] = {
      {"abc", nullptr},
      {"<a/>x<b/>", nullptr},
      {"<?xml version=\"1.0\"?><a/>", nullptr},
      {"<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>text", nullptr},
      {"<?xml version=\"1.0\"?>", nullptr},
      {"<a x=\"1\">caf\xC3\xA9 &amp; &#x41;<!-- c --><?pi data?><![CDATA[<>]]></a>", nullptr},
      {"<?xml-stylesheet href=\"s\"?><a/>", nullptr},
      {"<p:a/>", nullptr},  // an undeclared prefix is a namespace report, which the server ignores
      {"<!DOCTYPE a [<!ENTITY e \"v\">]><a>&e;</a>", nullptr},
      {"<a>", "invalid XML content: "},
      {"abc<", "invalid XML content: "},
      {"<a></b>", "invalid XML content: "},
      {"<a x=1/>", "invalid XML content: "},
      {"&nbsp;", "invalid XML content: "},
      {"a & b", "invalid XML content: "},
      {"<a/><?xml version=\"1.0\"?>", "invalid XML content: "},
      {"<!DOCTYPE a><a/><b/>", "invalid XML content: "},
      {"<?xml?><a/>", "invalid XML content: invalid XML declaration"},
      {"<?xml encoding=\"UTF-8\"?><a/>", "invalid XML content: invalid XML declaration"},
      {"<?xml version=\"1.0\" standalone=\"maybe\"?><a/>", "invalid XML content: invalid XML declaration"},
      {"<?xml version=\"1.0\"", "invalid XML content: invalid XML declaration"},
  };
  const ColumnDescription xml = column(Kind::kXml);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.cause == nullptr) {
      EXPECT_EQ(value_of(c.text, xml), PgObject::with_bytes(Tag::kXml, c.text));
    } else {
      // rfind at 0 tests that the chain starts with the expected text, since the cause may go on
      // past the part given; accepted XML is kept byte for byte.
      EXPECT_EQ(failure(c.text, xml).rfind(chain("col", c.text, "xml", c.cause), 0), 0u) << failure(c.text, xml);
    }
  }
}

TEST(ParseInto, ReusedObjectMatchesFreshParse) {
  struct Case {
    PgType type;
    std::vector<const char*> texts;  // parsed one after the other into the same object
  } cases[] = {
      {PgType::simple(Kind::kInteger), {"1", "-2", "", "3"}},
      {PgType::simple(Kind::kText), {"a long enough text to live on the heap", "short", "", "x"}},
      {PgType::char_n(6), {"abcdef", "a", "abc"}},
      {PgType::simple(Kind::kNumeric), {"12345678901234567890.5", "1", "NaN", "-0.001"}},
      {PgType::numeric_ps(6, 2), {"9999.999", "0.5", "-12.345"}},
      {PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat), {"01:02:03+01:00", "04:05:06-02:30", ""}},
      {PgType::simple(Kind::kUUID), {"a0eebc999c0b4ef8bb6d6bb9bd380a11", "00000000000000000000000000000001"}},
  };
  for (const auto& c : cases) {
    // Nullable, so an empty text parses to NULL and must clear the reused object rather than leave
    // the previous value.
    const auto col = column(c.type, false);
    std::optional<PgObject> reused;
    // Each text is parsed fresh and into the object left by the previous text; the sequences
    // shrink text, padding and numeric sizes and switch numeric to NaN, so any leftover state
    // would show.
    for (const char* text : c.texts) {
      SCOPED_TRACE(c.type.name() + " " + text);
      auto fresh = parse(text, false, col);
      auto done = parse_into(text, false, col, reused);
      ASSERT_EQ(fresh.has_value(), done.has_value());
      // Failures are compared only on whether they failed, not on what the object holds
      // afterwards.
      if (fresh) {
        EXPECT_EQ(*fresh, reused);
      }
    }
  }
}

TEST(ParseInto, ByteStringKeepsItsCapacity) {
  const auto col = column(PgType::simple(Kind::kText));
  std::optional<PgObject> out;
  // A 1000-byte text makes the byte string allocate on the heap; the shorter text must then reuse
  // the same buffer, so its data pointer stays unchanged.
  ASSERT_TRUE(parse_into(std::string(1000, 'x'), false, col, out).has_value());
  const char* storage = out->bytes.data();
  ASSERT_TRUE(parse_into("short", false, col, out).has_value());
  EXPECT_EQ(out->bytes, "short");
  EXPECT_EQ(out->bytes.data(), storage);
}

}  // namespace
}  // namespace tarn::parsable_primitive
