/*
 * Tests turning YAML text into a Config, then the helpers that pick a CSV dialect and a free-OID
 * pool from a Config, and loading a config file from disk. The parsing tests cover several cases:
 * defaults for omitted keys, every key set explicitly, unknown keys that are tolerated,
 * nullability markers and the 1600-column limit. They also check that each refused document
 * reports its message together with the 1-based line where the fault stands. The chooser tests
 * build on parsed Configs, and the free-OID and load_config tests use a fresh temporary directory
 * per test to tell open, read and parse failures apart through their error chains.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "tarn/config.h"
#include "testing/temp_dir.h"

namespace tarn::config {
namespace {

using Kind = PgType::Kind;
using types::lob::FreeOidsGenerator;
using types::lob::OidRange;

// The smallest accepted document. general, table.name, table.fields and output.oid are required,
// as the refusal cases show, and everything else is optional.
constexpr const char* kMinimal = R"(general: {}
table:
  name: t
  fields:
    a: integer
output: {oid: 1}
)";

// Returns a default Config on failure, so the test goes on after the non-fatal EXPECT. The report
// shows both the parser's message and the text.
Config parse_ok(const std::string& text) {
  auto config = parse_config(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message()) << "\n" << text;
  return config ? *config : Config{};
}

TEST(ParseConfig, MinimalDocumentYieldsEveryDefault) {
  const Config config = parse_ok(kMinimal);
  EXPECT_EQ(config.general.threads, 4u);
  EXPECT_EQ(config.general.chunk_size, 80u);
  EXPECT_TRUE(config.general.checksum);
  EXPECT_EQ(config.general.max_logged_faults, 100u);
  EXPECT_EQ(config.output.segment_size, 131072u);
  EXPECT_EQ(config.output.toast_min_chunk, 128u);
  EXPECT_EQ(config.output.oid, 1u);
  // Keys without a default stay disengaged optionals rather than taking a value.
  EXPECT_FALSE(config.output.toast_max_chunk_size);
  EXPECT_FALSE(config.output.toast_oid);
  EXPECT_FALSE(config.output.lob_oid);
  EXPECT_TRUE(config.output.lob_columns.empty());
  EXPECT_FALSE(config.output.lob_bytes_limit);
  EXPECT_FALSE(config.data_source);
  EXPECT_FALSE(config.input);
  EXPECT_FALSE(config.lob_free_oids);
  EXPECT_FALSE(config.lob_free_oids_vec);
  EXPECT_EQ(config.table.name, "t");
  ASSERT_EQ(config.table.fields.size(), 1u);
  // The third member is true for a column without the [nullable] marker; the value column in the
  // next test shows false.
  EXPECT_EQ(config.table.fields.columns[0], (ColumnDescription{"a", PgType::simple(Kind::kInteger), true}));
}

TEST(ParseConfig, CompleteDocumentSetsEveryKey) {
  const Config config = parse_ok(R"(general:
  threads: 8
  chunk_size: 200
  checksum: false
  max_logged_faults: 0
table:
  name: metric_archive
  fields:
    instance_id: integer
    metric_dt: 'timestamp "%Y-%m-%d %H:%M:%S"'
    value: double precision [nullable]
output:
  segment_size: 0x10
  toast_max_chunk_size: 2000
  toast_min_chunk: 0
  oid: 4294967295
  toast_oid: 2
  lob_oid: 3
  lob_columns: [value, other]
  lob_bytes_limit: 1048576
data_source:
  csv:
    delimiter: ","
    double_quote: true
    escape: "'"
    comment: '%'
input:
  delimiter: "\t"
lob_free_oids: /nonexistent/oids.yml
lob_free_oids_vec:
  oids:
    - {start: 100, end: 101}
    - {start: 7, end: 5}
)");
  EXPECT_EQ(config.general, (GeneralConfig{8, 200, false, 0}));
  // 0x10 is read as hexadecimal, giving 16.
  EXPECT_EQ(config.output.segment_size, 16u);
  EXPECT_EQ(config.output.toast_max_chunk_size, 2000u);
  EXPECT_EQ(config.output.toast_min_chunk, 0u);
  // 4294967295 is the largest u32, the type the oid errors below name.
  EXPECT_EQ(config.output.oid, 4294967295u);
  EXPECT_EQ(config.output.toast_oid, 2u);
  EXPECT_EQ(config.output.lob_oid, 3u);
  EXPECT_EQ(config.output.lob_columns, (std::vector<std::string>{"value", "other"}));
  EXPECT_EQ(config.output.lob_bytes_limit, 1048576u);
  ASSERT_TRUE(config.data_source && config.data_source->csv);
  // Members in order: delimiter, double_quote, escape, comment.
  EXPECT_EQ(*config.data_source->csv, (CsvDataSource{',', true, '\'', '%'}));
  // input sets only the delimiter, so the other three members take their defaults: false,
  // backslash and '#'.
  EXPECT_EQ(config.input, (CsvDataSource{'\t', false, '\\', '#'}));
  // The path is only stored; parsing does not open it, so a file that does not exist still parses.
  EXPECT_EQ(config.lob_free_oids, "/nonexistent/oids.yml");
  // Ranges are kept as written, including {7, 5} whose end is below its start; parsing does not
  // check their order.
  EXPECT_EQ(config.lob_free_oids_vec, FreeOidsGenerator({{100, 101}, {7, 5}}));
  const TupleDescription expected{{
      {"instance_id", PgType::simple(Kind::kInteger), true},
      {"metric_dt", PgType::with_format(Kind::kTimestamp, "%Y-%m-%d %H:%M:%S"), true},
      {"value", PgType::simple(Kind::kDoublePrecision), false},
  }};
  EXPECT_EQ(config.table.fields, expected);
}

// Documents that are valid in less obvious ways.
TEST(ParseConfig, AcceptsUnknownKeysAndEmptySections) {
  // Each text must parse and give exactly its fields. The cases cover several kinds of accepted
  // input. Unknown keys at any level are ignored, and null optional sections count as absent.
  // Serial types stay non-nullable even when marked. The marker may be in any case, with or
  // without spaces before it, and with a tab or trailing space inside a quoted value.
  struct Case {
    const char* name;
    std::string text;
    TupleDescription fields;
  } cases[] = {
      {"unknown keys beside known ones are ignored",
       "general: {threads: 2, speed: fast}\nextra: [1, 2]\ntable: {name: t, fields: {a: text}, x: 1}\n"
       "output: {oid: 1, colour: red}\ndata_source: {csv: {delimiter: ',', quote: x}, json: {}}\n",
       {{{"a", PgType::simple(Kind::kText), true}}}},
      {"serial types stay NOT NULL with the marker, as the server declares them",
       "general: {}\ntable:\n  name: t\n  fields:\n    a: serial [nullable]\n    b: SMALLSERIAL [nullable]\n"
       "    c: bigserial [nullable]\n    d: serial8 [nullable]\n    e: serial\noutput: {oid: 1}\n",
       {{{"a", PgType::simple(Kind::kSerial), true},
         {"b", PgType::simple(Kind::kSmallSerial), true},
         {"c", PgType::simple(Kind::kBigSerial), true},
         {"d", PgType::simple(Kind::kBigSerial), true},
         {"e", PgType::simple(Kind::kSerial), true}}}},
      {"empty fields mapping", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n", {}},
      {"null optional sections are absent",
       "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1, toast_oid: ~}\ndata_source: ~\n"
       "lob_free_oids: ~\n",
       {}},
      {"nullability marker variants",
       "general: {}\ntable:\n  name: t\n  fields:\n    a: double precision[nullable]\n"
       "    b: DOUBLE PRECISION  [NULLABLE]\n    c: \"int\\t[Nullable] \"\noutput: {oid: 1}\n",
       {{{"a", PgType::simple(Kind::kDoublePrecision), false},
         {"b", PgType::simple(Kind::kDoublePrecision), false},
         {"c", PgType::simple(Kind::kInteger), false}}}},
  };
  // Only fields are compared; the rest of each text just has to parse.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Config config = parse_ok(c.text);
    EXPECT_EQ(config.table.fields, c.fields);
  }
}

// A configuration of `count` integer columns c0, c1, ..., one per line from line 4 on.
std::string many_columns(size_t count) {
  std::string text = "general: {}\ntable:\n  name: t\n  fields:\n";
  for (size_t i = 0; i < count; ++i) text += fmt::format("    c{}: integer\n", i);
  return text + "output: {oid: 1}\n";
}

TEST(ParseConfig, AcceptsTheServersColumnLimit) {
  // 1600 columns pass; the refusal case shows the 1601st column is the one reported.
  const Config config = parse_ok(many_columns(1600));
  EXPECT_EQ(config.table.fields.size(), 1600u);
}

// Every refused document names the fault and where it stands.
TEST(ParseConfig, RefusesFaultsWithTheirPosition) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // expected in the report
    // The 1-based line the error's mark must carry.
    size_t line;
  } cases[] = {
      {"missing general", "table: {name: t, fields: {}}\noutput: {oid: 1}\n", "missing field `general`", 1},
      {"missing table", "general: {}\noutput: {oid: 1}\n", "missing field `table`", 1},
      {"missing output.oid", "general: {}\ntable: {name: t, fields: {}}\noutput:\n  toast_oid: 2\n",
       "missing field `oid`", 4},
      {"missing table.fields", "general: {}\ntable:\n  name: t\noutput: {oid: 1}\n", "missing field `fields`", 3},
      {"duplicated key", "general:\n  threads: 1\n  threads: 2\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "duplicate field `threads`", 3},
      {"duplicated section", "general: {}\ngeneral: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "duplicate field `general`", 2},
      {"unknown key given twice", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\nspeed: 1\nspeed: 2\n",
       "duplicate field `speed`", 5},
      {"key given twice inside an unknown section",
       "general: {}\nextra:\n  - {a: 1}\n  - {b: 1, b: 2}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "duplicate field `b`", 4},
      {"unknown key given twice beside known ones",
       "general: {speed: 1, threads: 2, speed: 3}\n"
       "table: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "duplicate field `speed`", 1},
      {"column name given twice",
       "general: {}\ntable:\n  name: t\n  fields:\n    a: integer\n    a: text [nullable]\noutput: {oid: 1}\n",
       "duplicate field `a`", 6},
      {"underscore for a number", "general: {threads: _}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "invalid type: string \"_\", expected u64", 1},
      {"signed underscore for a number", "general: {chunk_size: +_}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "invalid type: string \"+_\", expected u64", 1},
      {"hexadecimal prefix without digits", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 0x_}\n",
       "invalid type: string \"0x_\", expected u32", 3},
      {"1601 columns", many_columns(1601), "column `c1600` is one too many: a table holds at most 1600 columns", 1605},
      {"word for a number", "general: {threads: many}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "invalid type: string \"many\", expected u64", 1},
      {"negative number", "general: {}\ntable: {name: t, fields: {}}\noutput:\n  oid: 1\n  toast_min_chunk: -1\n",
       "invalid value: integer `-1`, expected u64", 5},
      {"oid beyond 32 bits", "general: {}\ntable: {name: t, fields: {}}\noutput:\n  oid: 4294967296\n",
       "invalid value: integer `4294967296`, expected u32", 4},
      {"null for a defaulted key", "general: {threads: ~}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "invalid type: unit value, expected u64", 1},
      {"quoted number", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: '1'}\n",
       "invalid type: string \"1\", expected u32", 3},
      {"segment size 0", "general: {}\ntable: {name: t, fields: {}}\noutput:\n  oid: 1\n  segment_size: 0\n",
       "invalid value: integer `0`, expected a nonzero u64", 5},
      {"word for a boolean", "general: {checksum: yes}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\n",
       "expected a boolean", 1},
      {"non-ASCII delimiter",
       "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\ndata_source:\n  csv:\n    delimiter: "
       "\"\xC3\xA9\"\n",
       "Only ASCII characters are allowed", 6},
      {"two-character escape", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\ninput: {escape: '\\\\'}\n",
       "invalid value: string \"\\\\\", expected a character", 4},
      {"empty comment character", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\ninput: {comment: ''}\n",
       "expected a character", 4},
      {"lob_columns not a list", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1, lob_columns: a}\n",
       "expected a sequence", 3},
      {"fields not a mapping", "general: {}\ntable:\n  name: t\n  fields: [a, b]\noutput: {oid: 1}\n",
       "invalid type: sequence, expected a map", 4},
      {"type text not a string", "general: {}\ntable:\n  name: t\n  fields:\n    a: [integer]\noutput: {oid: 1}\n",
       "invalid type: sequence, expected a string", 5},
      {"unknown key in an OID range",
       "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\nlob_free_oids_vec:\n  oids:\n"
       "    - {start: 1, end: 2}\n    - {start: 3, end: 4, step: 1}\n",
       "unknown field `step`, expected `start` or `end`", 7},
      {"OID range without end",
       "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\nlob_free_oids_vec:\n  oids:\n    - start: 1\n",
       "missing field `end`", 6},
      {"OID pool without oids", "general: {}\ntable: {name: t, fields: {}}\noutput: {oid: 1}\nlob_free_oids_vec: {}\n",
       "missing field `oids`", 4},
      {"word after the type",
       "general: {}\ntable:\n  name: t\n  fields:\n    a: integer\n    b: integer primary\noutput: {oid: 1}\n",
       "Cannot parse: \"Failed to parse PG Type: unexpected extra excharacters \"primary\"\"", 6},
      {"unknown type name", "general: {}\ntable:\n  name: t\n  fields:\n    a: interval\noutput: {oid: 1}\n",
       "Cannot parse: \"Failed to parse PG Type: ", 5},
      {"cut-short marker", "general: {}\ntable:\n  name: t\n  fields:\n    a: text [nullab\noutput: {oid: 1}\n",
       "Cannot parse: \"Failed to parse type nullability: ", 5},
      {"first fault in document order wins",
       "table:\n  name: t\n  fields: {a: bogus}\ngeneral: {threads: x}\noutput: {oid: 1}\n",
       "Cannot parse: \"Failed to parse PG Type: ", 3},
      {"top level not a mapping", "- general\n", "expected struct Config", 1},
      {"empty document", "", "EOF while parsing a value", 1},
      {"YAML syntax", "general: {\ntable: [\n", "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_config(c.text);
    ASSERT_FALSE(config.has_value());
    // The message is matched as a substring, so a prefix such as "Failed to parse PG Type: "
    // suffices, and the empty message of the YAML syntax case checks only the line.
    EXPECT_NE(config.error().message().find(c.message), std::string::npos) << config.error().message();
    EXPECT_EQ(config.error().mark().line, c.line) << config.error().message();
  }
}

TEST(ChooseCsvDialect, PrefersDataSourceCsvThenInput) {
  // Every case appends its sections to kMinimal. data_source.csv wins over input, data_source
  // without csv falls through to input, and the result is nullopt only when neither gives a
  // dialect.
  const std::string base = kMinimal;
  struct Case {
    const char* name;
    std::string extra;
    std::optional<CsvDataSource> dialect;
  } cases[] = {
      {"both: data_source.csv", "data_source: {csv: {delimiter: ','}}\ninput: {delimiter: '|'}\n",
       CsvDataSource{',', false, '\\', '#'}},
      {"data_source without csv: input", "data_source: {}\ninput: {delimiter: '|'}\n",
       CsvDataSource{'|', false, '\\', '#'}},
      {"input alone", "input: {}\n", CsvDataSource{}},
      {"data_source without csv and no input", "data_source: {}\n", std::nullopt},
      {"neither", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_csv_dialect(parse_ok(base + c.extra)), c.dialect);
  }
}

// Each test gets its own TempDir, so files written by one test are not seen by another.
class ChooseFreeOids : public ::testing::Test {
 protected:
  // The minimal document with lob_free_oids naming `file` in the test folder.
  Config with_file(const std::string& file, const std::string& extra = "") {
    // lob_free_oids goes after kMinimal, then any extra text. Parsing only stores the path, so the
    // file need not exist yet.
    return parse_ok(std::string(kMinimal) + "lob_free_oids: " + dir_.file(file) + "\n" + extra);
  }
  scree_testing::TempDir dir_;
};

TEST_F(ChooseFreeOids, InlineRangesWinAndTheFileIsNotOpened) {
  // missing.yml does not exist, so success here shows the file is never opened when
  // lob_free_oids_vec is present.
  auto pool = choose_free_oids(with_file("missing.yml", "lob_free_oids_vec: {oids: [{start: 5, end: 6}]}\n"));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(*pool, FreeOidsGenerator({{5, 6}}));
}

TEST_F(ChooseFreeOids, NoneConfigured) {
  auto pool = choose_free_oids(parse_ok(kMinimal));
  ASSERT_TRUE(pool.has_value());
  // Neither key set is not an error: the result succeeds and holds an empty pool.
  EXPECT_FALSE(*pool);
}

TEST_F(ChooseFreeOids, ReadsTheFile) {
  // The file uses the same oids layout as lob_free_oids_vec, in block and flow style alike; a
  // range whose start equals its end is kept.
  scree_testing::write_file(dir_.file("oids.yml"), "oids:\n  - start: 100\n    end: 101\n  - {start: 200, end: 200}\n");
  auto pool = choose_free_oids(with_file("oids.yml"));
  ASSERT_TRUE(pool.has_value()) << pool.error().message();
  EXPECT_EQ(*pool, FreeOidsGenerator({{100, 101}, {200, 200}}));
}

// The open step fails for missing.yml, and the read step fails for a directory and for text that
// is not UTF-8. The parse step fails for bad.yml, whose second range lacks end. The parse error
// carries its line and column inside the OID file.
TEST_F(ChooseFreeOids, EachStepOfTheFileFailsWithItsOwnError) {
  scree_testing::write_file(dir_.file("bad.yml"), "oids:\n  - {start: 1}\n");
  // A lone 0xFF byte is not valid UTF-8, so reading fails before any YAML parsing.
  scree_testing::write_file(dir_.file("binary.yml"), "oids: [\xFF]\n");
  // A directory is opened without error but fails when read, which separates the read step from
  // the open step.
  ASSERT_EQ(::mkdir(dir_.file("folder.yml").c_str(), 0700), 0);
  struct Case {
    const char* file;
    std::string chain;
  } cases[] = {
      {"missing.yml", "Could not open Free LOB Oids file\nCaused by:\n  -> No such file or directory (os error 2)"},
      {"folder.yml", "Could not read Free LOB Oids config\nCaused by:\n  -> Is a directory (os error 21)"},
      {"binary.yml", "Could not read Free LOB Oids config\nCaused by:\n  -> stream did not contain valid UTF-8"},
      {"bad.yml", "Could not read free LOB Oids config\nCaused by:\n  -> missing field `end` at line 2 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto pool = choose_free_oids(with_file(c.file));
    ASSERT_FALSE(pool.has_value());
    // error_chain joins the outer message and each cause under "Caused by:", one arrow line per
    // cause.
    EXPECT_EQ(support::error_chain(pool.error()), c.chain);
  }
}

class LoadConfig : public ::testing::Test {
 protected:
  scree_testing::TempDir dir_;
};

TEST_F(LoadConfig, ReadsAValidFile) {
  scree_testing::write_file(dir_.file("tarn.yml"), kMinimal);
  auto config = load_config(dir_.file("tarn.yml"));
  ASSERT_TRUE(config.has_value()) << support::error_chain(config.error());
  // Loading the file gives the same Config as parsing its text directly.
  EXPECT_EQ(*config, parse_ok(kMinimal));
}

TEST_F(LoadConfig, UnreadableFileIsReadCfgWithTheSystemError) {
  const std::string path = dir_.file("absent.yml");
  auto config = load_config(path);
  ASSERT_FALSE(config.has_value());
  // kind separates a file that cannot be read from text that cannot be parsed.
  EXPECT_EQ(config.error().kind(), error::Error::Kind::kReadCfg);
  EXPECT_EQ(support::error_chain(config.error()),
            "Read config \"\"" + path + "\"\"\nCaused by:\n  -> No such file or directory (os error 2)");
}

TEST_F(LoadConfig, InvalidTextIsParseConfigCarryingTheText) {
  const std::string text = "general: {}\ntable: {name: t, fields: {}}\noutput: {}\n";
  scree_testing::write_file(dir_.file("tarn.yml"), text);
  auto config = load_config(dir_.file("tarn.yml"));
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), error::Error::Kind::kParseConfig);
  // A parse failure carries the whole document text in query().
  EXPECT_EQ(config.error().query(), text);
  EXPECT_EQ(support::error_chain(config.error()), "Failed to read configuration file: '" + text +
                                                      "'\nCaused by:\n  -> missing field `oid` at line 3 column 9");
}

}  // namespace
}  // namespace tarn::config
