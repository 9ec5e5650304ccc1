// The per-file procedure's rules that need no server: the relation path, the OID, the quoting
// helper, the partition bounds and the instance identifier.
#include "tool/src/process_csv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/error.h"

namespace scree {
namespace {

// split_name_parent strips trailing slashes, then splits at the last slash, dropping the slashes
// between parent and name but keeping doubled ones inside the parent. A bare name has an empty
// parent, and a name under the root has parent "/". No component left, or a last component of "."
// or "..", gives nullopt.
TEST(SplitNameParent, LastComponentAndThePathBeforeIt) {
  struct Case {
    std::string path;
    std::optional<NameParent> expected;
  };
  const std::vector<Case> cases = {
      {"base/16384/24576", NameParent{"24576", "base/16384"}},
      {"pg_tblspc/16400/PG_15_202209061/16384/24576", NameParent{"24576", "pg_tblspc/16400/PG_15_202209061/16384"}},
      {"24576", NameParent{"24576", ""}},
      {"/24576", NameParent{"24576", "/"}},
      {"base//16384//24576//", NameParent{"24576", "base//16384"}},
      {"base/16384/24576_fsm", NameParent{"24576_fsm", "base/16384"}},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"///", std::nullopt},
      {"base/..", std::nullopt},
      {"base/.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_name_parent(c.path), c.expected) << '"' << c.path << '"';
  }
}

// The one record of a loaded file: a stable shape that log filters can take apart, the rate in
// decimal megabytes per second.
TEST(LoadedReport, NamesFileRowsBytesTableTimeAndRate) {
  struct Case {
    uint64_t rows;
    uint64_t bytes;
    double seconds;
    std::string expected;
  };
  // Time is printed with two decimals, and the rate is bytes per second divided by a million,
  // printed with one decimal. So 3800000 bytes in 2 s is 1.9 MB/s, while 123 bytes in 0.5234 s is
  // about 235 bytes/s and shows 0.0.
  const std::vector<Case> cases = {
      {3, 123, 0.5234, "Loaded \"/in/a.csv\": 3 rows, 123 bytes into table metric_archive_7 in 0.52 s (0.0 MB/s)"},
      {200000, 3'800'000, 2,
       "Loaded \"/in/a.csv\": 200000 rows, 3800000 bytes into table metric_archive_7 in 2.00 s "
       "(1.9 MB/s)"},
      // No measurable time is no infinite rate.
      {1, 10, 0, "Loaded \"/in/a.csv\": 1 rows, 10 bytes into table metric_archive_7 in 0.00 s (0.0 MB/s)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loaded_report("/in/a.csv", c.rows, c.bytes, "metric_archive_7", c.seconds), c.expected);
  }
}

// parse_oid accepts one optional '+' followed by one or more ASCII decimal digits, leading zeros
// allowed, up to 4294967295. Whitespace, '-', a suffix, a hex prefix or any other byte rejects the
// text.
TEST(ParseOid, DecimalDigitsWithOptionalPlusUpToU32Max) {
  struct Case {
    std::string text;
    std::optional<uint32_t> expected;
  };
  const std::vector<Case> cases = {
      {"24576", 24576u},
      {"0", 0u},
      {"+7", 7u},
      {"007", 7u},
      {"4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // would wrap a 64-bit accumulator too
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"16384_fsm", std::nullopt},
      {"0x10", std::nullopt},
      {"\xef\xbf\xbd", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_oid(c.text);
    if (c.expected) {
      // Text streamed after an assertion is evaluated only when it fails. So got.error() here is
      // read only when got holds no value, and *got below only when it holds one.
      ASSERT_TRUE(got.has_value()) << '"' << c.text << "\": " << got.error()->message();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << '"' << c.text << "\" gave " << *got;
    }
  }
}

// Each occurrence of the character is written twice and every other byte is copied, an embedded
// NUL included; the std::string(pointer, length) form keeps that NUL in the test text.
TEST(DoubleChars, WritesEveryOccurrenceTwice) {
  struct Case {
    std::string text;
    char c;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"O'Brien", '\'', "O''Brien"},
      {"''", '\'', "''''"},
      {"metric_archive_17", '"', "metric_archive_17"},
      {"a\"b\"", '"', "a\"\"b\"\""},
      {"a\"b", '\'', "a\"b"},
      {"", '\'', ""},
      {std::string("x\0'y", 4), '\'', std::string("x\0''y", 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(double_chars(c.text, c.c), c.expected) << c.text;
}

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kDay = 86'400 * kSecond;

// Microseconds since 2000-01-01 00:00:00, the zero render_bound prints; at(8796, 10, 0, 0) is 8796
// × 86400000000 + 36000000000.
int64_t at(int64_t days_from_2000, int64_t hour, int64_t minute, int64_t second, int64_t micros = 0) {
  return days_from_2000 * kDay + ((hour * 60 + minute) * 60 + second) * kSecond + micros;
}

// The fraction is left out when zero. It takes three digits when the microseconds are whole
// milliseconds (500000 → .500, 1000 → .001), otherwise six (123450 → .123450). Negative values
// count back from 2000, so -1 is the last microsecond of 1999.
TEST(RenderBound, DateTimeAndTheShortestExactFraction) {
  // Day numbers: 2024-01-31 is day 8796 after 2000-01-01; 2000 is a leap year (60 days to
  // 1 March); 1900 is not (36524 days to 2000); 400 years are 146097 days.
  struct Case {
    int64_t micros;
    std::string expected;
  };
  // Year 0 is a leap year of 366 days, so at(-730485 + 366) is 0001-01-01 while at(-730485), year
  // 0, is written 0001 BC. Twenty times 146097 days is 8000 years on, which gives 10000-01-01.
  const std::vector<Case> cases = {
      {0, "2000-01-01 00:00:00"},
      {at(8796, 10, 0, 0), "2024-01-31 10:00:00"},
      {at(8796, 10, 59, 59, 500'000), "2024-01-31 10:59:59.500"},
      {at(8796, 10, 59, 59, 500'000) + kSecond, "2024-01-31 11:00:00.500"},
      {at(8796, 23, 59, 59) + kSecond, "2024-02-01 00:00:00"},
      {at(59, 12, 0, 0), "2000-02-29 12:00:00"},
      {at(60, 0, 0, 0) - 1, "2000-02-29 23:59:59.999999"},
      {at(0, 0, 0, 0, 1), "2000-01-01 00:00:00.000001"},
      {at(0, 0, 0, 0, 1000), "2000-01-01 00:00:00.001"},
      {at(0, 0, 0, 0, 123'450), "2000-01-01 00:00:00.123450"},
      {-kSecond, "1999-12-31 23:59:59"},
      {-1, "1999-12-31 23:59:59.999999"},
      {at(-36524 + 59, 0, 0, 0), "1900-03-01 00:00:00"},
      {at(-36524 + 58, 0, 0, 0), "1900-02-28 00:00:00"},
      // Years outside 1 to 9999 in the form the server reads back: no sign, BC for year 0 and before.
      {at(-730485 + 366, 0, 0, 0), "0001-01-01 00:00:00"},
      {at(-730485, 0, 0, 0), "0001-01-01 00:00:00 BC"},
      {at(-730486, 0, 0, 0, 500'000), "0002-12-31 00:00:00.500 BC"},
      {at(20 * 146097, 0, 0, 0), "10000-01-01 00:00:00"},
      {at(20 * 146097 - 1, 23, 59, 59), "9999-12-31 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_bound(MarlTimestamp{c.micros}), c.expected) << c.micros;
}

// The instance identifier is the first field the validation pass read as the load will: the
// load's dialect (data_source before input, else the old default), and the summary's reading of
// it mapped onto the tool's errors.
TEST(LoadDialect, DataSourceThenInputThenTheDefault) {
  const tarn::config::CsvDataSource pipe{'|', true, '^', '!'};
  const tarn::config::CsvDataSource comma{',', true, '\\', '#'};
  tarn::config::Config config;
  // With neither data_source nor input set, the load uses the default dialect spelled out here.
  EXPECT_EQ(load_dialect(config), (tarn::config::CsvDataSource{';', false, '\\', '#'}));
  config.input = comma;
  EXPECT_EQ(load_dialect(config), comma);
  // Once data_source is set it wins over input, which stays set.
  config.data_source = tarn::config::DataSourceConfig{pipe};
  EXPECT_EQ(load_dialect(config), pipe);
}

// instance_id_of returns the first field verbatim, quotes and all, with no escaping. A missing
// field or an empty FirstField is kCsvEmpty, a reader error is kCsvUnreadable with that error as
// its cause, and a NUL byte in the text is kInstanceIdMissing.
TEST(InstanceIdOf, TheFirstFieldOrTheKindOfTheFault) {
  // Builds a summary with only first_field set, so each case varies nothing but the first field.
  const auto summary = [](std::optional<tarn::FirstField> first) {
    tarn::ValidationSummary s;
    s.first_field = std::move(first);
    return s;
  };
  const auto ok = instance_id_of(summary(tarn::FirstField{std::string("'); DROP TABLE x; --"), nullptr}));
  ASSERT_TRUE(ok) << support::error_chain(ok.error());
  EXPECT_EQ(*ok, "'); DROP TABLE x; --");

  struct Case {
    const char* what;
    std::optional<tarn::FirstField> first;
    Error::Kind kind;
    std::string chain_start;
  };
  const std::vector<Case> cases = {
      {"not read", std::nullopt, Error::Kind::kCsvEmpty, "Input CSV is empty"},
      {"no data record", tarn::FirstField{}, Error::Kind::kCsvEmpty, "Input CSV is empty"},
      {"reader failed", tarn::FirstField{std::nullopt, support::share(support::TextError("unterminated"))},
       Error::Kind::kCsvUnreadable, "Input CSV is not readable\nCaused by:\n  -> unterminated"},
      {"NUL byte", tarn::FirstField{std::string("4\0002", 3), nullptr}, Error::Kind::kInstanceIdMissing,
       "Unable to get instance_id from input CSV\nCaused by:\n  -> the first field holds a NUL byte"},
  };
  for (const auto& c : cases) {
    const auto got = instance_id_of(summary(c.first));
    ASSERT_FALSE(got.has_value()) << c.what << " gave " << *got;
    EXPECT_EQ(got.error().kind(), c.kind) << c.what;
    const std::string chain = support::error_chain(got.error());
    // rfind(prefix, 0) == 0 tests that the chain starts with chain_start, leaving any deeper
    // causes unchecked.
    EXPECT_EQ(chain.rfind(c.chain_start, 0), 0u) << c.what << ": " << chain;
  }
}

}  // namespace
}  // namespace scree
