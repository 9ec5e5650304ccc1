// The generated CREATE TABLE text runs unchanged on the server, and the server's catalog then
// holds exactly the configured columns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn/sql_generator.h"
#include "tarn/src/types/ddl.h"
#include "testing/standin.h"

namespace tarn::sql_generator {
namespace {

// One configured column and what the catalog must then show for it. `server_type` can differ from
// `type_text`: "int2" is reported as "smallint", and "char" as "character(1)".
struct Expected {
  std::string name;
  std::string type_text;    // as written in the loader configuration
  std::string server_type;  // format_type(atttypid, atttypmod)
  bool not_null;            // attnotnull
};

// Creates `table` from the column list and compares the catalog with `expected`.
void create_and_check(const std::string& table, const std::vector<Expected>& expected,
                      const std::vector<std::string>& lob_columns = {}) {
  // Each type text goes through the loader's DDL parser, and the column is NOT NULL unless the
  // text says [nullable]. A parse failure ends only this helper, with the parser's message
  // attached.
  TupleDescription columns;
  for (const Expected& e : expected) {
    auto type = types::ddl::parse_column_type(e.type_text);
    ASSERT_TRUE(type.has_value()) << e.type_text << ": " << type.error().message();
    columns.columns.push_back(ColumnDescription{e.name, type->type, !type->nullable});
  }
  StringSink sink;
  // Column names in `lob_columns` are expected back with type oid whatever their configured type,
  // as the large-object test shows.
  ASSERT_TRUE(generate_create_table(sink, table, columns, lob_columns).has_value());

  auto& server = scree_testing::Standin::shared();
  // An empty result means the statement ran. On failure the generated SQL is printed so the bad
  // text can be seen.
  ASSERT_EQ(server.try_exec(sink.text()), "") << sink.text();
  // Double quotes inside the regclass literal make the lookup use the exact table name. attnum > 0
  // leaves out system columns, NOT attisdropped leaves out dropped ones, and ORDER BY attnum lines
  // the rows up with `expected` by position.
  const auto rows = server.query(
      "SELECT attname, format_type(atttypid, atttypmod), attnotnull FROM pg_attribute "
      "WHERE attrelid = '\"" +
      table + "\"'::regclass AND attnum > 0 AND NOT attisdropped ORDER BY attnum");
  ASSERT_EQ(rows.size(), expected.size()) << sink.text();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].type_text);
    EXPECT_EQ(rows[i][0], expected[i].name);
    EXPECT_EQ(rows[i][1], expected[i].server_type);
    // `attnotnull` comes back as the text "t" or "f".
    EXPECT_EQ(rows[i][2], expected[i].not_null ? "t" : "f");
  }
}

// Covers spelling variants that map to one server type, precision and scale forms, and quoted
// format strings such as "%d.%m.%Y", which must not reach the DDL. "Mixed Case name" checks that
// case and spaces survive quoting.
TEST(GenerateCreateTableOnServer, EveryTypeRunsAndLandsInTheCatalog) {
  create_and_check("every_type", {
                                     {"c_bool", "boolean", "boolean", true},
                                     {"c_integer", "integer", "integer", true},
                                     {"c_varchar", "varchar [nullable]", "character varying", false},
                                     {"c_smallint", "int2", "smallint", true},
                                     {"c_bigint", "int8 [nullable]", "bigint", false},
                                     {"c_real", "float(24)", "real", true},
                                     {"c_double", "double precision [nullable]", "double precision", false},
                                     {"c_numeric", "numeric", "numeric", true},
                                     {"c_numeric_ps", "decimal(12, 3)", "numeric(12,3)", true},
                                     {"c_numeric_p", "numeric(10) [nullable]", "numeric(10,0)", false},
                                     {"c_oid", "oid", "oid", true},
                                     {"c_smallserial", "smallserial", "smallint", true},
                                     {"c_serial", "serial4", "integer", true},
                                     {"c_bigserial", "serial8", "bigint", true},
                                     {"c_varchar_n", "character varying(20)", "character varying(20)", true},
                                     {"c_char", "char", "character(1)", true},
                                     {"c_char_n", "character(5) [nullable]", "character(5)", false},
                                     {"c_text", "text", "text", true},
                                     {"c_date", "date \"%d.%m.%Y\"", "date", true},
                                     {"c_timestamp", "timestamp [nullable]", "timestamp without time zone", false},
                                     {"c_time", "time without time zone", "time without time zone", true},
                                     {"c_timetz", "time with time zone \"%H%z\"", "time with time zone", true},
                                     {"c_uuid", "uuid", "uuid", true},
                                     {"c_bytea", "bytea [nullable]", "bytea", false},
                                     {"c_xml", "xml", "xml", true},
                                     {"Mixed Case name", "text", "text", true},
                                 });
}

// The match against `lob_columns` is case sensitive: "Doc" differs from "doc" only in case and
// stays bytea. Types that are not bytea, such as text and timestamp, also become oid when listed.
TEST(GenerateCreateTableOnServer, LargeObjectColumnsAreOid) {
  create_and_check("with_lobs",
                   {
                       {"id", "bigint", "bigint", true},
                       {"doc", "bytea", "oid", true},
                       {"note", "text [nullable]", "oid", false},
                       {"taken", "timestamp \"%s\"", "oid", true},
                       {"Doc", "bytea", "bytea", true},
                   },
                   {"doc", "note", "taken"});
}

// A serial column is always NOT NULL on the server, whatever the configuration says: the
// server adds the constraint together with the sequence default.
TEST(GenerateCreateTableOnServer, SerialColumnsAreNotNullOnTheServer) {
  create_and_check("nullable_serial", {{"s", "serial [nullable]", "integer", true}});
}

// With no columns the generated statement must still run, and the catalog then has no user
// columns.
TEST(GenerateCreateTableOnServer, EmptyColumnList) { create_and_check("no_columns", {}); }

// A double quote in a name stays part of the name: the server creates exactly these columns
// and nothing else runs.
TEST(GenerateCreateTableOnServer, QuotesInNamesAreDoubled) {
  // The second name would end the identifier early if its quote were not doubled. Expecting
  // exactly two columns with these names shows the rest of it stayed inside the identifier.
  create_and_check("quoted_names", {{"we\"ird", "integer", "integer", true},
                                    {"x\"); DROP TABLE no_columns; --", "text", "text", true}});
}

}  // namespace
}  // namespace tarn::sql_generator
