/*
 * Checks generate_create_table, which writes a CREATE TABLE statement into a ByteSink and returns
 * an expected that is empty on success. A table of cases compares the text a StringSink collects
 * with the exact SQL expected, covering NOT NULL for non-nullable columns, type names with their
 * parameters, listed large-object columns written as oid, and identifiers whose quotes are
 * doubled. A second test uses a sink that fails from a chosen write onward. It checks that
 * generation stops at that write, returns its error and leaves a prefix of the full statement.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/sql_generator.h"

namespace tarn::sql_generator {
namespace {

using Kind = PgType::Kind;

// not_null defaults to true, so a column prints NOT NULL unless the third argument is false.
ColumnDescription column(std::string name, PgType type, bool not_null = true) {
  return ColumnDescription{std::move(name), std::move(type), not_null};
}

// A failed result records a test failure but still returns whatever text reached the sink, so the
// statement comparison also reports what was written.
std::string generate(std::string_view table, TupleDescription columns, std::vector<std::string> lob_columns = {}) {
  StringSink sink;
  auto result = generate_create_table(sink, table, std::move(columns), std::move(lob_columns));
  EXPECT_TRUE(result.has_value());
  return sink.text();
}

TEST(GenerateCreateTable, WritesTheStatement) {
  // In the cases, lob_columns match names case-sensitively: "doc" turns both "doc" columns into
  // oid but leaves "Doc" as text, each keeping its own NOT NULL. A listed name with no column,
  // such as "absent", is ignored without error. char_n(1) prints as a bare char and a scale of 0
  // as numeric(10), and no format string ever appears in the SQL.
  struct Case {
    const char* name;
    std::string table;
    TupleDescription columns;
    std::vector<std::string> lob_columns;
    std::string sql;
  } cases[] = {
      {"metric archive",
       "metric_archive",
       {{column("instance_id", PgType::simple(Kind::kInteger)),
         column("metric_dt", PgType::with_format(Kind::kTimestamp, "%Y")),
         column("value", PgType::simple(Kind::kDoublePrecision), false)}},
       {},
       "CREATE TABLE \"metric_archive\"(\"instance_id\" integer NOT NULL, \"metric_dt\" timestamp NOT NULL, "
       "\"value\" double precision);\n"},
      {"empty table name",
       "",
       {{column("a", PgType::simple(Kind::kText))}},
       {},
       "CREATE TABLE \"\"(\"a\" text NOT NULL);\n"},
      {"no columns", "t", {}, {}, "CREATE TABLE \"t\"();\n"},
      {"parameters by canonical name, formats left out",
       "t",
       {{column("a", PgType::numeric_ps(10, 2)), column("b", PgType::numeric_ps(10, 0), false),
         column("c", PgType::char_n(1)), column("d", PgType::char_n(3)), column("e", PgType::varchar_n(20)),
         column("f", PgType::simple(Kind::kVarchar)), column("g", PgType::with_format(Kind::kDate, "%d")),
         column("h", PgType::with_format(Kind::kTime, "%H")), column("i", PgType::with_format(Kind::kTimeTz, "%z"))}},
       {},
       "CREATE TABLE \"t\"(\"a\" numeric(10,2) NOT NULL, \"b\" numeric(10), \"c\" char NOT NULL, "
       "\"d\" char(3) NOT NULL, \"e\" varchar(20) NOT NULL, \"f\" varchar NOT NULL, \"g\" date NOT NULL, "
       "\"h\" time NOT NULL, \"i\" time with time zone NOT NULL);\n"},
      {"large-object columns are oid, matched byte for byte",
       "t",
       {{column("doc", PgType::simple(Kind::kBytea)), column("Doc", PgType::simple(Kind::kText)),
         column("when", PgType::with_format(Kind::kTimestamp, "%s"), false), column("doc", PgType::varchar_n(5))}},
       {"doc", "when", "absent"},
       "CREATE TABLE \"t\"(\"doc\" oid NOT NULL, \"Doc\" text NOT NULL, \"when\" oid, \"doc\" oid NOT NULL);\n"},
      // A quote inside a name is doubled: the name stays one identifier, whatever follows it.
      {"quotes in names are doubled",
       "a\"b",
       {{column("x\"y z", PgType::simple(Kind::kUUID))}},
       {},
       "CREATE TABLE \"a\"\"b\"(\"x\"\"y z\" uuid NOT NULL);\n"},
      {"a name that would end the statement",
       "t",
       {{column("we\"ird); DROP TABLE x; --", PgType::simple(Kind::kInteger))}},
       {},
       "CREATE TABLE \"t\"(\"we\"\"ird); DROP TABLE x; --\" integer NOT NULL);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(generate(c.table, c.columns, c.lob_columns), c.sql);
  }
}

// Fails on its `fail_at`-th write (counting from 0) and on every write after it.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(size_t fail_at) : fail_at_(fail_at) {}
  // calls_ counts every attempt, failed ones included, so after a run it equals the number of
  // write calls the generator made. Once the count reaches fail_at_, no bytes are appended.
  tl::expected<void, support::ErrorPtr> write(std::string_view bytes) override {
    if (calls_++ >= fail_at_) return tl::unexpected(error_);
    text_.append(bytes);
    return {};
  }
  // The one error every failing write returns; the test compares the generator's result with it to
  // show the error is passed up unchanged.
  support::ErrorPtr error_ = support::share(support::TextError("disk full"));
  size_t fail_at_;
  size_t calls_ = 0;
  std::string text_;
};

// fail_at rises from 0 until some run makes all its writes before the failure point; that run must
// produce the whole statement, and every earlier run must fail cleanly.
TEST(GenerateCreateTable, StopsAtTheFirstFailedWriteWithItsError) {
  const TupleDescription columns{
      {column("a", PgType::simple(Kind::kInteger)), column("b", PgType::simple(Kind::kText), false)}};
  // The reference statement, written to a StringSink that never fails.
  const std::string full = generate("t", columns);
  bool reached_end = false;
  for (size_t fail_at = 0; !reached_end; ++fail_at) {
    SCOPED_TRACE(fail_at);
    FailingSink sink(fail_at);
    auto result = generate_create_table(sink, "t", columns, {});
    if (result.has_value()) {
      // Every write succeeded: the statement is whole.
      EXPECT_EQ(sink.text_, full);
      reached_end = true;
      continue;
    }
    EXPECT_EQ(result.error(), sink.error_);
    EXPECT_EQ(sink.calls_, fail_at + 1);  // nothing after the failed write
    EXPECT_LT(sink.text_.size(), full.size());
    EXPECT_EQ(full.substr(0, sink.text_.size()), sink.text_);
    // Ends the test if no run completes within 100 failure points, so the loop cannot go on
    // forever.
    ASSERT_LT(fail_at, 100u);
  }
}

}  // namespace
}  // namespace tarn::sql_generator
