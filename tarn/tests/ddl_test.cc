/*
 * Tests the column-type grammar. parse_column_type reads a whole type text plus an optional
 * [nullable] marker and must consume all of it, while parse_pg_type reads only the leading type
 * and hands back the rest. Table-driven cases check the resulting PgType, its canonical name and
 * its nullability, and for refusals the error kind and the start of the message. Every non-empty
 * config name in kTypeTable is also fed back through the parser to confirm it maps to its own
 * kind. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarn/src/types/ddl.h"
#include "tarn/src/types/type_table.h"

namespace tarn::types::ddl {
namespace {

using Kind = PgType::Kind;

// Builds a type with no parameters and no format, for comparison with parser output.
PgType simple(Kind kind) { return PgType::simple(kind); }
// Builds a type with a format text. Format is part of equality, so a bare "date" must equal
// with_format(kDate, "%Y-%m-%d"): the default format is spelled out in each case.
PgType formatted(Kind kind, std::string format) { return PgType::with_format(kind, std::move(format)); }

// The cases pin several rules. Names match case-insensitively and aliases fold into one canonical
// name. float(p) gives real for p from 1 to 24 and double precision for 25 to 53, leading zeros
// allowed, so "float(008)" is real. A bare char is char(1) and prints as "char". A quoted format
// may follow after white space, with \" escaping a quote inside it. Trailing white space, \r\n
// included, is dropped.
TEST(ParseColumnType, AcceptsEveryTypeName) {
  struct Case {
    std::string text;
    // Compared with operator==, so parameters and the format text must match, not only the kind.
    PgType type;
    std::string name;  // canonical name
    // Defaults to false, so only the cases carrying a marker set it.
    bool nullable = false;
  } cases[] = {
      {"uuid", simple(Kind::kUUID), "uuid"},
      {"UUID", simple(Kind::kUUID), "uuid"},
      {"boolean", simple(Kind::kBool), "bool"},
      {"bool", simple(Kind::kBool), "bool"},
      {"oid", simple(Kind::kOid), "oid"},
      {"date", formatted(Kind::kDate, "%Y-%m-%d"), "date"},
      {"date \"%d.%m.%Y\"", formatted(Kind::kDate, "%d.%m.%Y"), "date"},
      {"numeric", simple(Kind::kNumeric), "numeric"},
      {"numeric(10)", PgType::numeric_ps(10, 0), "numeric(10)"},
      {"numeric(10,2)", PgType::numeric_ps(10, 2), "numeric(10,2)"},
      {"decimal ( 12 , 3 )", PgType::numeric_ps(12, 3), "numeric(12,3)"},
      {"DEC\t(\t5,0\t)", PgType::numeric_ps(5, 0), "numeric(5)"},
      {"numeric(4294967295,4294967295)", PgType::numeric_ps(4294967295u, 4294967295u),
       "numeric(4294967295,4294967295)"},
      {"bytea", simple(Kind::kBytea), "bytea"},
      {"xml", simple(Kind::kXml), "xml"},
      {"bigint", simple(Kind::kBigInt), "bigint"},
      {"INT8", simple(Kind::kBigInt), "bigint"},
      {"Int8", simple(Kind::kBigInt), "bigint"},
      {"int8", simple(Kind::kBigInt), "bigint"},
      {"smallint", simple(Kind::kSmallInt), "smallint"},
      {"int2", simple(Kind::kSmallInt), "smallint"},
      {"integer", simple(Kind::kInteger), "integer"},
      {"int4", simple(Kind::kInteger), "integer"},
      {"int", simple(Kind::kInteger), "integer"},
      {"bigserial", simple(Kind::kBigSerial), "bigserial"},
      {"serial8", simple(Kind::kBigSerial), "bigserial"},
      {"smallserial", simple(Kind::kSmallSerial), "smallserial"},
      {"serial2", simple(Kind::kSmallSerial), "smallserial"},
      {"serial4", simple(Kind::kSerial), "serial"},
      {"serial", simple(Kind::kSerial), "serial"},
      {"real", simple(Kind::kReal), "real"},
      {"float4", simple(Kind::kReal), "real"},
      {"float8", simple(Kind::kDoublePrecision), "double precision"},
      {"double precision", simple(Kind::kDoublePrecision), "double precision"},
      {"Double Precision", simple(Kind::kDoublePrecision), "double precision"},
      {"float", simple(Kind::kDoublePrecision), "double precision"},
      {"float(1)", simple(Kind::kReal), "real"},
      {"float(24)", simple(Kind::kReal), "real"},
      {"float(25)", simple(Kind::kDoublePrecision), "double precision"},
      {"float(53)", simple(Kind::kDoublePrecision), "double precision"},
      {"float (8)", simple(Kind::kReal), "real"},
      {"float(008)", simple(Kind::kReal), "real"},
      {"varchar", simple(Kind::kVarchar), "varchar"},
      {"varchar(1)", PgType::varchar_n(1), "varchar(1)"},
      {"varchar( 10)", PgType::varchar_n(10), "varchar(10)"},
      {"character varying(20)", PgType::varchar_n(20), "varchar(20)"},
      {"CHARACTER VARYING", simple(Kind::kVarchar), "varchar"},
      {"char", PgType::char_n(1), "char"},
      {"character(1)", PgType::char_n(1), "char"},
      {"char(5)", PgType::char_n(5), "char(5)"},
      {"text", simple(Kind::kText), "text"},
      {"timestamp", formatted(Kind::kTimestamp, "%Y-%m-%d %H:%M:%S%.f"), "timestamp"},
      {"timestamp \"%Y-%m-%d %H:%M:%S\"", formatted(Kind::kTimestamp, "%Y-%m-%d %H:%M:%S"), "timestamp"},
      {"TimeStamp\"%s\"", formatted(Kind::kTimestamp, "%s"), "timestamp"},
      {R"(timestamp "%H \"h\" %M")", formatted(Kind::kTimestamp, "%H \"h\" %M"), "timestamp"},
      {"time with time zone", formatted(Kind::kTimeTz, "%H:%M:%S%:z"), "time with time zone"},
      {"time with time zone \"%H%z\"", formatted(Kind::kTimeTz, "%H%z"), "time with time zone"},
      {"time without time zone", formatted(Kind::kTime, "%H:%M:%S"), "time"},
      {"time", formatted(Kind::kTime, "%H:%M:%S"), "time"},
      {"time \t\"%H:%M\"", formatted(Kind::kTime, "%H:%M"), "time"},
      {"date \"%d. M\xC3\xA4rz %Y\"", formatted(Kind::kDate, "%d. M\xC3\xA4rz %Y"), "date"},
      {"date \"\"", formatted(Kind::kDate, ""), "date"},
      // Nullability marker and trailing white space.
      {"varchar(10)[nullable]", PgType::varchar_n(10), "varchar(10)", true},
      {"timestamp \"%H\" \t[NULLABLE]  ", formatted(Kind::kTimestamp, "%H"), "timestamp", true},
      {"bool [Nullable]\n", simple(Kind::kBool), "bool", true},
      {"integer \t \r\n", simple(Kind::kInteger), "integer"},
      {"integer\xC2\xA0", simple(Kind::kInteger), "integer"},
      {"numeric (10) [nullable]", PgType::numeric_ps(10, 0), "numeric(10)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto column = parse_column_type(c.text);
    // The streamed message is evaluated only when the assertion fails, so error() is read only
    // when there is no value. ASSERT stops the case before the arrow dereferences below.
    ASSERT_TRUE(column.has_value()) << column.error().message();
    EXPECT_EQ(column->type, c.type);
    // name() prints the canonical spelling. For example "DEC\t(\t5,0\t)" prints "numeric(5)": a
    // zero scale is left out, while numeric(10,2) keeps its scale.
    EXPECT_EQ(column->type.name(), c.name);
    // A case with trailing white space after the marker still reads as nullable, as in "bool
    // [Nullable]\n".
    EXPECT_EQ(column->nullable, c.nullable);
  }
}

// Refusals fall into kinds. A prefix that matches a name but leaves text is reported as extra
// characters: "int16" matches "int" and leaves "16", "interval" leaves "erval", "timetz" leaves
// "tz". Spacing is strict per type. "varchar (10)" is refused, yet "numeric (10)" and "float (8)"
// pass. "varchar( 10)" passes, but "varchar( 10 )" and "float( 8)" do not. "double  precision"
// with two spaces is not a name at all.
TEST(ParseColumnType, RefusesWithTheFaultInTheMessage) {
  struct Case {
    std::string text;
    std::string message;  // the message starts with this
  } cases[] = {
      // Text left after a matched type.
      {"int16", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "16"")"},
      {"varchar (10)", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "(10)"
                       ")"},
      {"integer primary", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "primary"")"},
      {"numeric(10", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "(10"")"},
      {"int\xC3\xA9gral", "Cannot parse: \"Failed to parse PG Type: unexpected extra excharacters \"\xC3\xA9gral\"\""},
      {"integer [nullable] x", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "x"")"},
      {"integer [nullable][nullable]",
       R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "[nullable]"")"},
      {"integer nullable", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "nullable"")"},
      {"timetz", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "tz"")"},
      // The first name that matches decides: "character" then leaves " varying(0)".
      {"character varying(0)", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "varying(0)"
                               ")"},
      // A format that is not a well-formed quoted text stays over, escaped in the message.
      {R"(timestamp "%Y\d")", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "\"%Y\\d\""")"},
      {R"(date "%Y)", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "\"%Y"")"},
      {"interval", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "erval"")"},
      {"time zone", R"(Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "zone"")"},
      // No type name at the very start.
      {"jsonb", R"(Cannot parse: "Failed to parse PG Type: no known type name at "jsonb"")"},
      {"", R"(Cannot parse: "Failed to parse PG Type: no known type name at """)"},
      {" integer", R"(Cannot parse: "Failed to parse PG Type: no known type name at " integer"")"},
      {"double  precision", "Cannot parse: \"Failed to parse PG Type: no known type name"},
      {"\xC4\xB1nt", "Cannot parse: \"Failed to parse PG Type: no known type name"},
      // Malformed parameter lists.
      {"numeric(x)", R"(Cannot parse: "Failed to parse PG Type: invalid numeric precision and scale at "(x)"
                     ")"},
      {"numeric()", "Cannot parse: \"Failed to parse PG Type: invalid numeric"},
      {"numeric(10,)", "Cannot parse: \"Failed to parse PG Type: invalid numeric"},
      {"numeric(-1)", "Cannot parse: \"Failed to parse PG Type: invalid numeric"},
      {"numeric(4294967296)", "Cannot parse: \"Failed to parse PG Type: invalid numeric"},
      {"numeric(1 2)", "Cannot parse: \"Failed to parse PG Type: invalid numeric"},
      {"varchar( 10 )", R"(Cannot parse: "Failed to parse PG Type: invalid length (1 to 4294967295) at "( 10 )"
                        ")"},
      {"varchar(0)", "Cannot parse: \"Failed to parse PG Type: invalid length"},
      {"varchar()", "Cannot parse: \"Failed to parse PG Type: invalid length"},
      {"varchar(+5)", "Cannot parse: \"Failed to parse PG Type: invalid length"},
      {"char(0)", "Cannot parse: \"Failed to parse PG Type: invalid length"},
      {"char(4294967296)", "Cannot parse: \"Failed to parse PG Type: invalid length"},
      {"float(60)", R"(Cannot parse: "Failed to parse PG Type: invalid float precision (1 to 53) at "(60)"
                    ")"},
      {"float(0)", "Cannot parse: \"Failed to parse PG Type: invalid float precision"},
      {"float(54)", "Cannot parse: \"Failed to parse PG Type: invalid float precision"},
      {"float(256)", "Cannot parse: \"Failed to parse PG Type: invalid float precision"},
      {"float( 8)", "Cannot parse: \"Failed to parse PG Type: invalid float precision"},
      {"float()", "Cannot parse: \"Failed to parse PG Type: invalid float precision"},
      // A marker that is neither there nor absent.
      {"text [nullab",
       R"(Cannot parse: "Failed to parse type nullability: incomplete marker [nullable] at "[nullab"")"},
      {"text [", "Cannot parse: \"Failed to parse type nullability: "},
  };
  // Each case is checked independently, and SCOPED_TRACE labels a failure with its input text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto column = parse_column_type(c.text);
    // The type name is streamed only on an unexpected success, the one case where dereferencing is
    // valid.
    ASSERT_FALSE(column.has_value()) << column->type.name();
    // Nullability-marker errors carry the same kind as type errors; only the message text tells
    // them apart.
    EXPECT_EQ(column.error().kind(), Error::Kind::kPgTypeParse);
    // A prefix comparison: substr clamps its count to the message length. A message shorter than
    // the expected start therefore fails the comparison instead of throwing.
    EXPECT_EQ(column.error().message().substr(0, c.message.size()), c.message);
  }
}

// A type's names live in its row of the type table, and the grammar tries them in an order of
// its own: a name it never tries, or tries only after a shorter name that takes it, fails here.
TEST(ParseColumnType, ReadsEveryNameOfTheTypeTableAsItsType) {
  // Walks the whole type table, so a name added to a row without a matching grammar entry fails
  // here.
  for (const TypeDescription& type : kTypeTable) {
    for (const std::string_view name : type.config_names) {
      // An empty name is skipped because the empty text is refused with "no known type name".
      if (name.empty()) continue;
      SCOPED_TRACE(std::string(name));
      auto column = parse_column_type(name);
      ASSERT_TRUE(column.has_value()) << column.error().message();
      // Only the kind is compared, since a name alone yields the default parameters and format,
      // which the table row does not list.
      EXPECT_EQ(column->type.kind, type.kind);
    }
  }
}

// The type parser alone hands back what it did not consume.
TEST(ParsePgType, ReturnsTheUnconsumedRest) {
  // parse_pg_type does not require the input to be used up. What it leaves is returned in rest,
  // byte for byte.
  struct Case {
    std::string text;
    PgType type;
    std::string rest;
  } cases[] = {
      {"varchar (10)", simple(Kind::kVarchar), " (10)"},
      {"int16", simple(Kind::kInteger), "16"},
      {"numeric (10", simple(Kind::kNumeric), "(10"},
      {"numeric(10)(2)", PgType::numeric_ps(10, 0), "(2)"},
      {"char(2) [nullable]", PgType::char_n(2), " [nullable]"},
      {R"(date "%Y\x" tail)", formatted(Kind::kDate, "%Y-%m-%d"), R"("%Y\x" tail)"},
      {R"(time "a\"b" tail)", formatted(Kind::kTime, "a\"b"), " tail"},
  };
  // Shows how far the type parser consumes. "varchar (10)" keeps the space in rest, but "numeric
  // (10" loses it because numeric may take a space before "(". A malformed format such as "%Y\x"
  // is not taken: the default format stays and rest starts at the quote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto prefix = parse_pg_type(c.text);
    // The error is printed through description() and only on failure, before any dereference.
    ASSERT_TRUE(prefix.has_value()) << prefix.error().description();
    EXPECT_EQ(prefix->type, c.type);
    // Rest is what parse_column_type would then inspect for a marker or report as extra
    // characters.
    EXPECT_EQ(prefix->rest, c.rest);
  }
}

}  // namespace
}  // namespace tarn::types::ddl
