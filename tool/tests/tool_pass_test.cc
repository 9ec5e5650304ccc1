// The pass's rules that need no server: the archive's column part and the age of a file.
#include "tool/src/pass.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarn/column_type.h"
#include "tool/src/process_csv.h"

namespace scree {
namespace {

// archive_column_part takes the text from the first '(' to the last ')', so nested parentheses
// such as numeric(10,2) stay whole. Without any '(' it fails on that character first; a ')' that
// stands only before the first '(' counts as not found.
TEST(ArchiveColumnPart, FromFirstOpeningToLastClosingParenthesis) {
  struct Case {
    std::string definition;
    // A nullopt expectation means the call must fail with kind kArchiveSqlParse and exactly this
    // message; the message is unused when a value is expected.
    std::optional<std::string> expected;  // nullopt: ArchiveSqlParse
    std::string message;
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE \"\"(\"a\" integer NOT NULL, \"b\" numeric(10,2));\n",
       "(\"a\" integer NOT NULL, \"b\" numeric(10,2))", ""},
      {"CREATE TABLE \"\"();\n", "()", ""},
      {"CREATE TABLE \"\";\n", std::nullopt, "Unable to parse SQL for the archive generation: character '(' not found"},
      {"CREATE TABLE \"\"(\"a\" integer;\n", std::nullopt,
       "Unable to parse SQL for the archive generation: character ')' not found"},
      {") before (", std::nullopt, "Unable to parse SQL for the archive generation: character ')' not found"},
  };
  for (const auto& c : cases) {
    const auto got = archive_column_part(c.definition);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.definition;
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value()) << c.definition;
      EXPECT_EQ(got.error().kind(), Error::Kind::kArchiveSqlParse);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// Round trip through table_definition: a true third field writes NOT NULL, the timestamp's format
// string leaves no trace in the SQL, and the empty name becomes the quoted identifier "".
TEST(ArchiveColumnPart, OfTheGeneratedDefinitionForTheEmptyName) {
  tarn::TupleDescription columns;
  columns.columns.push_back({"instance_id", tarn::PgType::simple(tarn::PgType::Kind::kInteger), true});
  columns.columns.push_back({"metric_dt", tarn::PgType::with_format(tarn::PgType::Kind::kTimestamp, "%Y"), true});
  columns.columns.push_back({"value", tarn::PgType::simple(tarn::PgType::Kind::kDoublePrecision), false});
  const auto definition = table_definition("", columns);
  ASSERT_TRUE(definition.has_value());
  EXPECT_EQ(*definition,
            "CREATE TABLE \"\"(\"instance_id\" integer NOT NULL, \"metric_dt\" timestamp NOT NULL, "
            "\"value\" double precision);\n");
  EXPECT_EQ(archive_column_part(*definition).value(),
            "(\"instance_id\" integer NOT NULL, \"metric_dt\" timestamp NOT NULL, \"value\" double precision)");
}

// due_for_scan drops the fraction of the age and compares whole seconds with max_rotation_age
// times 60. Against this clock 59.999999999 s counts as 59 and is not due for max 1, while 60 s
// is. A modification time after the clock is never due, even for max 0.
TEST(DueForScan, WholeSecondsOfAgeAgainstMinutesNeverTheFuture) {
  // The quarter-second fraction lets cases fall just either side of a whole second.
  const timespec clock{1'700'000'000, 250'000'000};
  struct Case {
    const char* what;
    timespec modified;
    uint32_t max_rotation_age;
    bool due;
  };
  // 4294967295 minutes times 60 is 257698037700 s, about 8171 years, so a file exactly that old is
  // due and one a century old is not; the INT64 cases expect the answer their true age gives.
  const std::vector<Case> cases = {
      {"age 0, max 0", clock, 0, true},
      {"one nanosecond in the future, max 0", {1'700'000'000, 250'000'001}, 0, false},
      {"an hour in the future, max 0", {1'700'003'600, 0}, 0, false},
      {"59.9 s, max 1", {1'699'999'940, 350'000'000}, 1, false},
      {"60 s, max 1", {1'699'999'940, 250'000'000}, 1, true},
      {"60.5 s, max 1", {1'699'999'939, 750'000'000}, 1, true},
      {"59.999999999 s, max 1", {1'699'999'940, 250'000'001}, 1, false},
      {"119.999 s, max 2", {1'699'999'880, 251'000'000}, 2, false},
      // 4294967295 minutes overflow 32 bits when turned into seconds.
      {"a century, max u32", {1'700'000'000 - 100LL * 365 * 86400, 0}, 4294967295u, false},
      {"8171 years, max u32", {1'700'000'000 - 4294967295LL * 60, 250'000'000}, 4294967295u, true},
      {"the earliest time there is, max u32", {INT64_MIN, 0}, 4294967295u, true},
      {"the latest time there is, max 0", {INT64_MAX, 999'999'999}, 0, false},
      {"before 1970, max 1", {-86400, 0}, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(due_for_scan(clock, c.modified, c.max_rotation_age), c.due) << c.what;
  }
}

}  // namespace
}  // namespace scree
