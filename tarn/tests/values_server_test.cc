// Field texts against the server's own input routines: for a corpus of texts of every column
// type, the datum we produce (parse, then write_object) must be byte for byte the datum the
// server stores for the same value inserted through SQL. The server's bytes are read back
// with pageinspect from a one-column table per type, where a tuple's data is exactly one
// datum.
//
// A second group shows where our accepted forms differ from the server's input on purpose.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/src/format/cursor.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/types/parsable_primitive.h"
#include "testing/bytes.h"
#include "testing/standin.h"

namespace tarn {
namespace {

using scree_testing::hex;
using scree_testing::Standin;
using Kind = PgType::Kind;

struct Sample {
  std::string text;  // the field text we parse
  std::string sql;   // the SQL expression the server reads; empty: the text as a literal
};

struct Suite {
  std::string table;
  PgType type;
  std::string sql_type;
  std::vector<Sample> samples;
};

std::string literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Our datum for a field text, as hexadecimal digits, or the error chain.
std::string our_datum(const std::string& text, const PgType& type) {
  auto value = parsable_primitive::parse(text, false, ColumnDescription{"v", type, true});
  if (!value) return support::error_chain(value.error());
  std::string datum(stored_size(**value), '\0');
  auto* begin = reinterpret_cast<uint8_t*>(datum.data());
  Cursor cursor(begin, datum.size());
  if (!write_object(**value, cursor)) return "write failed";
  return hex(datum);
}

// The server's datums of the table's rows, in insertion order.
std::vector<std::string> server_datums(Standin& server, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row : server.query(
           fmt::format("SELECT encode(t_data, 'hex') FROM generate_series(0, pg_relation_size('{0}') / 8192 - 1) b, "
                       "heap_page_items(get_raw_page('{0}', b::int)) ORDER BY b, lp",
                       table))) {
    out.push_back(row[0].value_or("NULL"));
  }
  return out;
}

void check_suite(const Suite& suite) {
  SCOPED_TRACE(suite.table);
  Standin& server = Standin::shared();
  std::string values;
  for (const auto& sample : suite.samples) {
    if (!values.empty()) values += ", ";
    values += "(" + (sample.sql.empty() ? literal(sample.text) : sample.sql) + ")";
  }
  // Every value stays far below the size at which the server would compress it.
  ASSERT_EQ(server.try_exec(fmt::format("CREATE TABLE {0} (v {1}); INSERT INTO {0} VALUES {2}", suite.table,
                                        suite.sql_type, values)),
            "");
  const auto datums = server_datums(server, suite.table);
  ASSERT_EQ(datums.size(), suite.samples.size());
  for (size_t i = 0; i < datums.size(); ++i) {
    const std::string& text = suite.samples[i].text;
    EXPECT_EQ(our_datum(text, suite.type), datums[i]) << text.substr(0, 80);
  }
}

std::vector<Sample> plain(std::initializer_list<const char*> texts) {
  std::vector<Sample> out;
  for (const char* text : texts) out.push_back({text, ""});
  return out;
}

TEST(ServerOracle, ServerEncodingIsUtf8) { EXPECT_EQ(Standin::shared().value("SHOW server_encoding"), "UTF8"); }

TEST(ServerOracle, IntegersBooleansAndUuids) {
  check_suite({"v_smallint", PgType::simple(Kind::kSmallInt), "smallint",
               plain({"0", "-1", "-2", "32767", "-32768", "+17", "00042"})});
  check_suite({"v_integer", PgType::simple(Kind::kInteger), "integer",
               plain({"0", "2147483647", "-2147483648", "+42", "-0", "123456789"})});
  check_suite({"v_bigint", PgType::simple(Kind::kBigInt), "bigint",
               plain({"9223372036854775807", "-9223372036854775808", "1", "-1234567890123"})});
  check_suite({"v_oid", PgType::simple(Kind::kOid), "oid", plain({"0", "4294967295", "+16384", "2147483648"})});
  check_suite({"v_bool",
               PgType::simple(Kind::kBool),
               "bool",
               {{"t", "true"},
                {"FALSE", "false"},
                {" yes ", "true"},
                {"0", "false"},
                {"ON", "true"},
                {"\xC2\xA0n\t", "false"}}});
  const std::string plain_uuid = "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'";
  check_suite({"v_uuid",
               PgType::simple(Kind::kUUID),
               "uuid",
               {{"a0eebc999c0b4ef8bb6d6bb9bd380a11", ""},
                {"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", ""},
                {"{a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11}", ""},
                // The server has no urn:uuid: form; the value is the same.
                {"urn:uuid:a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", plain_uuid},
                {"00000000-0000-0000-0000-000000000000", ""},
                {"ffffffff-ffff-ffff-ffff-ffffffffffff", ""}}});
}

TEST(ServerOracle, Floats) {
  const auto common = {
      "0",    "-0",       "1",         "-1.5", "0.1",       "1e3", "3.14159265358979323846",
      "NaN",  "Infinity", "-Infinity", "inf",  "-infinity", "nan", "123456789012345678901234567890",
      "1E-5", ".5",       "5.",
  };
  std::vector<Sample> reals = plain(common);
  for (const char* text : {
           "3.4028235e38", "-3.4028235e38", "1.17549435e-38",  // largest, smallest normal
           "1e-40", "1.4e-45", "8e-46",                        // subnormals; the last rounds up to the smallest
           "16777217", "16777219",                             // halfway: ties to even, down and up
           "1.00000005960464477539062500001",                  // just above halfway
           "0.30000001192092896",                              // nine significant digits round-trip
       }) {
    reals.push_back({text, ""});
  }
  check_suite({"v_real", PgType::simple(Kind::kReal), "real", reals});

  std::vector<Sample> doubles = plain(common);
  for (const char* text : {
           "1.7976931348623157e308",
           "2.2250738585072014e-308",
           "2.2250738585072011e-308",  // largest subnormal
           "4.9406564584124654e-324",
           "5e-324",
           "3e-324",
           "9007199254740993",  // halfway between 2^53 and 2^53 + 2: ties to even
           "1.00000000000000011102230246251565404236316680908203125",  // exactly halfway above 1
           "1.00000000000000011102230246251565404236316680908203126",  // just above
           "0.1000000000000000055511151231257827",                     // 0.1 written out
           "1.2345678901234567",
           "9.8765432109876543e-123",
           "2.718281828459045",
       }) {
    doubles.push_back({text, ""});
  }
  check_suite({"v_double", PgType::simple(Kind::kDoublePrecision), "double precision", doubles});
}

TEST(ServerOracle, Numerics) {
  std::vector<Sample> samples = plain({
      "0",
      "1.50",
      "-12345.678",
      "NaN",
      "1e3",
      "1.5e-2",
      "-0.00",
      "0.0001",
      "00012.3400",
      "+.5",
      "5.",
      "99999999999999999999999999999999.99999999999999999999",
      "1.23e-100",
      "-9.99e500",
      "1e131071",
      "-9999e131068",
      "1e-16383",
      "1.5e-10000",
      "12345678901234567890e-30",
      "0.000000000000000000000000000000000000001234",
  });
  // A fraction of 64 digits (long form by its scale), and integers of 61 to 64 base digits:
  // 62 digits make 126 data bytes with a one-byte header, 63 take the four-byte header.
  samples.push_back({"0." + std::string(63, '0') + "7", ""});
  samples.push_back({"0." + std::string(62, '0') + "7", ""});
  for (int words : {61, 62, 63, 64}) {
    std::string digits;
    for (int i = 0; i < words * 4; ++i) digits += static_cast<char>('1' + i % 9);
    samples.push_back({digits, ""});
    samples.push_back({"-" + digits.substr(0, 4) + "." + digits.substr(4), ""});
  }
  check_suite({"v_numeric", PgType::simple(Kind::kNumeric), "numeric", samples});

  check_suite({"v_numeric_ps", PgType::numeric_ps(10, 3), "numeric(10,3)",
               plain({"1.2345", "-1.2345", "1.2344999", "0.0005", "-0.0005", "0.0004", "9999999.9994", "1e-5", "123",
                      "1.5e2", "NaN", "0", "-9999999.999"})});
  check_suite({"v_numeric_p", PgType::numeric_ps(5, 0), "numeric(5)",
               plain({"9999.5", "0.5", "-0.5", "0.49", "12345", "-99999.4"})});
  // A scale above the precision: only values below 10^(p - s) fit, as at the server.
  check_suite({"v_numeric_sp", PgType::numeric_ps(2, 3), "numeric(2,3)", plain({"0.099", "0.0005", "-0.012", "0"})});
  check_suite({"v_numeric_s", PgType::numeric_ps(40, 36), "numeric(40,36)",
               plain({"1.123456789012345678901234567890123456789", "-0.00000000000000000000000000000000000050",
                      "9999.9999999999999999999999999999999999994"})});
}

TEST(ServerOracle, StringsWithMultiByteCharacters) {
  check_suite({"v_text", PgType::simple(Kind::kText), "text",
               plain({"plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xF0\x9F\x98\x80", "  spaced  ",
                      "back\\slash", "quote'd", "x"})});
  check_suite({"v_varchar", PgType::simple(Kind::kVarchar), "varchar", plain({"a", "caf\xC3\xA9"})});
  check_suite({"v_varchar3", PgType::varchar_n(3), "varchar(3)",
               plain({"abc", "ab", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xC3\xA9\xC3\xA9", "\xF0\x9F\x98\x80"})});
  check_suite({"v_char3", PgType::char_n(3), "char(3)",
               plain({"abc", "ab", "\xC3\xA9", "h\xC3\xA9h", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", " "})});
  check_suite({"v_char1", PgType::char_n(1), "char", plain({"x", "\xC3\xA9"})});
  check_suite({"v_char130", PgType::char_n(130), "char(130)", plain({"short", "\xC3\xA9"})});
  check_suite({"v_xml", PgType::simple(Kind::kXml), "xml", plain({"<a>1</a>", "text"})});
  const std::string long_text(126, 'x');
  check_suite({"v_text_long",
               PgType::simple(Kind::kText),
               "text",
               {{long_text, ""}, {long_text + "y", ""}, {std::string(1000, 'z'), ""}}});
}

TEST(ServerOracle, DatesAndTimestamps) {
  check_suite({"v_date",
               PgType::with_format(Kind::kDate, kDefaultDateFormat),
               "date",
               {{"2000-01-01", ""},
                {"1970-01-01", ""},
                {"1999-12-31", ""},
                {"2000-02-29", ""},
                {"epoch", ""},
                {"infinity", ""},
                {"-infinity", ""},
                {"2000-1-2", ""},
                {"0000-01-01", "'0001-01-01 BC'"},
                {"-0044-03-15", "'0045-03-15 BC'"},
                {"-4713-11-24", "'4714-11-24 BC'"},
                {"5874897-12-31", ""},
                {"294276-12-31", ""}}});
  check_suite({"v_date_fmt",
               PgType::with_format(Kind::kDate, "%d.%m.%Y"),
               "date",
               {{"29.02.2024", "'2024-02-29'"}, {"01.01.1900", "'1900-01-01'"}}});

  check_suite({"v_timestamp",
               PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat),
               "timestamp",
               {
                   {"2000-01-01 00:00:00", ""},
                   {"2000-01-01 00:00:01.5", ""},
                   {"1970-01-01 00:00:00", ""},
                   {"epoch", ""},
                   {"infinity", ""},
                   {"-infinity", ""},
                   {"2024-02-29 23:59:59.999999", ""},
                   {"1999-12-31 23:59:59.000001", ""},
                   // Fractions past microseconds that round down at the server as well.
                   {"2000-01-01 00:00:00.1234564", ""},
                   {"2000-01-01 00:00:00.123456499", ""},
                   // Leap seconds: the first second of the next minute.
                   {"2016-12-31 23:59:60", ""},
                   {"2000-06-30 12:30:60", ""},
                   {"2000-06-30 12:30:60.5", ""},
                   // The range ends and BC years.
                   {"-4713-11-24 00:00:00", "'4714-11-24 00:00:00 BC'"},
                   {"-0001-12-31 23:59:59", "'0002-12-31 23:59:59 BC'"},
                   {"0000-01-01 00:00:00", "'0001-01-01 00:00:00 BC'"},
                   {"294276-12-31 23:59:59.999999", ""},
                   {"1000-01-01 00:00:00", ""},
                   {"2000-1-1 1:2:3", "'2000-01-01 01:02:03'"},
               }});
  check_suite({"v_timestamp_fmt",
               PgType::with_format(Kind::kTimestamp, "%d/%m/%Y %I:%M:%S %p"),
               "timestamp",
               {{"31/12/1999 11:59:59 PM", "'1999-12-31 23:59:59'"}, {"01/01/2000 12:00:00 AM", "'2000-01-01'"}}});
  check_suite({"v_timestamp_s",
               PgType::with_format(Kind::kTimestamp, "%s%.f"),
               "timestamp",
               {{"0", "'1970-01-01'"}, {"1700000000.5", "'2023-11-14 22:13:20.5'"}, {"-1", "'1969-12-31 23:59:59'"}}});
}

TEST(ServerOracle, TimesWithAndWithoutZones) {
  check_suite({"v_time", PgType::with_format(Kind::kTime, kDefaultTimeFormat), "time",
               plain({"00:00:00", "23:59:59", "12:34:56", "23:59:60", "12:30:60", "1:2:3"})});
  check_suite({"v_time_f", PgType::with_format(Kind::kTime, "%H:%M:%S%.f"), "time",
               plain({"00:00:00.000001", "23:59:59.999999", "12:00:00.5", "23:59:59.1234564"})});
  check_suite({"v_timetz", PgType::with_format(Kind::kTimeTz, kDefaultTimeTzFormat), "time with time zone",
               plain({"12:00:00+03:00", "12:00:00-03:30", "00:00:00+00:00", "23:59:59-11:00", "06:07:08+05:45",
                      "23:59:60+01:00", "12:00:00+14:00", "12:00:00-12:00"})});
  check_suite({"v_timetz_z",
               PgType::with_format(Kind::kTimeTz, "%H:%M:%S%.f%z"),
               "timetz",
               {{"12:00:00.25+0530", ""}, {"01:02:03-0100", ""}}});
}

// --- Where we differ from the server's input on purpose -----------------------------------

std::string server_error(const std::string& sql) { return Standin::shared().try_exec(sql); }

TEST(DeliberateDifferences, BooleansTakeOnlyTheListedSpellings) {
  // The server takes any letter case and unique prefixes; we take the listed spellings only.
  for (const char* text : {"Yes", "True", "tr", "of"}) {
    EXPECT_EQ(server_error(fmt::format("SELECT {}::bool", literal(text))), "") << text;
    EXPECT_NE(our_datum(text, PgType::simple(Kind::kBool)).find("Unsupported bool identifier"), std::string::npos)
        << text;
  }
}

TEST(DeliberateDifferences, ByteaTakesTheTextsOwnBytes) {
  // The server decodes the hex and escape forms; we store the field's bytes as they stand.
  Standin& server = Standin::shared();
  const std::string text = "\\x4142";
  EXPECT_EQ(server.value(fmt::format("SELECT encode({}::bytea, 'hex')", literal(text))), "4142");
  ASSERT_EQ(server.try_exec("CREATE TABLE d_bytea (v bytea); "
                            "INSERT INTO d_bytea VALUES (convert_to('\\x4142', 'UTF8'))"),
            "");
  EXPECT_EQ(our_datum(text, PgType::simple(Kind::kBytea)), server_datums(server, "d_bytea").at(0));
}

TEST(DeliberateDifferences, SpecialDateTextsAreLowerCaseOnly) {
  for (const char* text : {"Epoch", "INFINITY", "Infinity"}) {
    EXPECT_EQ(server_error(fmt::format("SELECT {}::timestamp", literal(text))), "") << text;
    EXPECT_NE(our_datum(text, PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat))
                  .find("input contains invalid characters"),
              std::string::npos)
        << text;
  }
}

TEST(DeliberateDifferences, FractionsAreTruncatedNotRounded) {
  // The server rounds to microseconds; we truncate, as the loader always has.
  Standin& server = Standin::shared();
  EXPECT_EQ(server.value("SELECT '2000-01-01 00:00:00.1234567'::timestamp::text"), "2000-01-01 00:00:00.123457");
  ASSERT_EQ(server.try_exec("CREATE TABLE d_frac (v timestamp); "
                            "INSERT INTO d_frac VALUES ('2000-01-01 00:00:00.123456')"),
            "");
  EXPECT_EQ(our_datum("2000-01-01 00:00:00.1234567", PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat)),
            server_datums(server, "d_frac").at(0));
}

TEST(DeliberateDifferences, LeapSecondWithFractionAtTheEndOfADay) {
  // The server refuses 23:59:60 with a fraction, as it lies past its 24:00:00; a timestamp
  // takes it as the next day's first second, like every other leap second.
  Standin& server = Standin::shared();
  EXPECT_NE(server_error("SELECT '2016-12-31 23:59:60.25'::timestamp"), "");
  ASSERT_EQ(server.try_exec("CREATE TABLE d_leap (v timestamp); "
                            "INSERT INTO d_leap VALUES ('2017-01-01 00:00:00.25')"),
            "");
  EXPECT_EQ(our_datum("2016-12-31 23:59:60.25", PgType::with_format(Kind::kTimestamp, kDefaultTimestampFormat)),
            server_datums(server, "d_leap").at(0));
}

TEST(DeliberateDifferences, NoWhitespaceAroundNumbers) {
  // The server skips blanks around numbers; we take the text as it stands.
  for (const char* text : {" 1", "1 ", " 1.5 "}) {
    EXPECT_EQ(server_error(fmt::format("SELECT {0}::numeric, {0}::double precision", literal(text))), "") << text;
    EXPECT_NE(our_datum(text, PgType::simple(Kind::kNumeric)).find("invalid syntax"), std::string::npos) << text;
    EXPECT_NE(our_datum(text, PgType::simple(Kind::kDoublePrecision)).find("invalid float literal"), std::string::npos)
        << text;
  }
  EXPECT_EQ(server_error("SELECT ' 42 '::integer"), "");
  EXPECT_NE(our_datum(" 42 ", PgType::simple(Kind::kInteger)).find("invalid digit"), std::string::npos);
}

TEST(ServerOracle, NumericOverflowAsAtTheServer) {
  // Not a difference: the precision check refuses exactly what the server refuses.
  for (const char* text : {"0.1", "0.0995"}) {
    EXPECT_NE(server_error(fmt::format("SELECT {}::numeric(2,3)", literal(text))), "") << text;
    EXPECT_NE(our_datum(text, PgType::numeric_ps(2, 3)).find("Numeric field overflow"), std::string::npos) << text;
  }
}

TEST(DeliberateDifferences, FloatsBeyondTheRangeBecomeInfinityOrZero) {
  // The server refuses them; we store the nearest value, as every decimal-to-binary reader does.
  for (const char* text : {"1e400", "1e-400"}) {
    EXPECT_NE(server_error(fmt::format("SELECT {}::double precision", literal(text))), "") << text;
  }
  EXPECT_EQ(our_datum("1e400", PgType::simple(Kind::kDoublePrecision)), "000000000000f07f");
  EXPECT_EQ(our_datum("1e-400", PgType::simple(Kind::kDoublePrecision)), "0000000000000000");
}

}  // namespace
}  // namespace tarn
