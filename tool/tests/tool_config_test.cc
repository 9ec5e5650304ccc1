/*
 * Tests two entry points: parse_yaml_config, which turns the tool's YAML text into a YamlConfig or
 * an error that carries a line and column, and resolve, which combines the tool file, the loader
 * file it names, the Param overrides and the MARL_DATA and PGDATA environment variables into one
 * configuration. The ResolveTest fixture writes a valid loader file into a fresh temporary folder
 * when it is built and clears both environment variables for the test's lifetime. Each resolve
 * test then writes its own tool file before calling resolve. Every test is a table of cases, and
 * SCOPED_TRACE names the case that fails.
 */
#include "tool/src/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "testing/temp_dir.h"

namespace scree::config {
namespace {

using scree_testing::TempDir;
using scree_testing::write_file;

// A minimal loader configuration that resolve accepts; the tests check that its table name and
// output oid reach the result, and a file without the output section is refused further down.
const char* const kTarnText =
    "general: {}\n"
    "output:\n"
    "  oid: 1\n"
    "table:\n"
    "  name: placeholder\n"
    "  fields:\n"
    "    instance_id: integer\n";

TEST(YamlConfigFile, AcceptsTheFullRangeAndIgnoresUnknownKeys) {
  struct Case {
    std::string text;
    // YamlConfig is built positionally; the pickup case shows the order: max_rotation_age,
    // csv_directory, marl_connection, tarn_conf, marl_data, metrics_listen, ignore_patterns,
    // rescan_interval, header_check, settle_time, swap_retention.
    YamlConfig expected;
  };
  // These cover both ends of the u32 range (0 and 4294967295), a hex integer (0x10 read as 16),
  // and a quoted value, which is needed for '[::1]:9187' to stay a string.
  const std::vector<Case> cases = {
      {"max_rotation_age: 5\ncsv_directory: /in\nmarl_connection: host=/run dbname=m\n"
       "tarn_conf: /etc/t.yml\nmarl_data: /data\nmetrics_listen: '[::1]:9187'\n",
       {5, "/in", "host=/run dbname=m", "/etc/t.yml", "/data", "[::1]:9187", std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt}},
      {"max_rotation_age: 0\ncsv_directory: ''\nmarl_connection: x\n",
       {0, "", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
      {"max_rotation_age: 4294967295\ncsv_directory: a\nmarl_connection: x\n",
       {4294967295u, "a", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt}},
      // Keys in any order; keys the tool does not know, of any kind, are passed over.
      {"extra: [1, {a: b}]\nmarl_connection: x\nmax_rotation_age: 0x10\nother: 1\ncsv_directory: a\n",
       {16, "a", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
      // A null optional value is an absent one.
      {"max_rotation_age: 1\ncsv_directory: a\nmarl_connection: x\ntarn_conf: ~\nmarl_data:\nmetrics_listen: ~\n",
       {1, "a", "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
      // The pickup settings; an empty pattern list is a list, not an absent one.
      {"max_rotation_age: 1\ncsv_directory: a\nmarl_connection: x\nignore_patterns: ['*.x', 'part-*']\n"
       "rescan_interval: 0\nheader_check: true\nsettle_time: 250\nswap_retention: 30\n",
       {1, "a", "x", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{"*.x", "part-*"}, 0u, true,
        250u, 30u}},
      {"max_rotation_age: 1\ncsv_directory: a\nmarl_connection: x\nignore_patterns: []\n",
       {1, "a", "x", std::nullopt, std::nullopt, std::nullopt, std::vector<std::string>{}, std::nullopt, std::nullopt,
        std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_yaml_config(c.text);
    // A failed parse stops the case and prints the parser's message instead of comparing a missing
    // value.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(YamlConfigFile, RefusesFaultsWithTheirPosition) {
  // Supplies the other two required keys, so that each case below has exactly one fault.
  const std::string rest = "csv_directory: a\nmarl_connection: x\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // The columns are 1-based: "max_rotation_age: " is 18 characters, so its value starts at column
  // 19, and "swap_retention: " puts the value at column 17. A quoted '5' is refused rather than
  // converted, and a missing field is reported at the start of the mapping.
  const std::vector<Case> cases = {
      {"max_rotation_age: -1\n" + rest, "invalid value: integer `-1`, expected u32 at line 1 column 19"},
      {"max_rotation_age: 4294967296\n" + rest,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"max_rotation_age: five\n" + rest, "invalid type: string \"five\", expected u32 at line 1 column 19"},
      {"max_rotation_age: '5'\n" + rest, "invalid type: string \"5\", expected u32 at line 1 column 19"},
      {"max_rotation_age: 1\n" + rest + "csv_directory: b\n", "duplicate field `csv_directory` at line 4 column 1"},
      // A key the tool does not know is ignored, but not when it is given twice.
      {"colour: red\n" + rest + "colour: blue\n", "duplicate field `colour` at line 4 column 1"},
      {"max_rotation_age: _\n" + rest, "invalid type: string \"_\", expected u32 at line 1 column 19"},
      {"max_rotation_age: 1\n" + rest + "swap_retention: -7\n",
       "invalid value: integer `-7`, expected u32 at line 4 column 17"},
      // The first fault in document order wins over a key that is missing altogether.
      {"csv_directory: [a]\nmarl_connection: x\n", "invalid type: sequence, expected a string at line 1 column 16"},
      {"max_rotation_age: 1\ncsv_directory: a\n", "missing field `marl_connection` at line 1 column 1"},
      {"max_rotation_age: 1\ncsv_directory:\nmarl_connection: x\n",
       "invalid type: unit value, expected a string at line 2 column 15"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"# only a comment\n", "EOF while parsing a value at line 2 column 1"},
      {"max_rotation_age: 1\n" + rest + "---\nmax_rotation_age: 2\n",
       "deserializing from YAML containing more than one document is not supported at line 4 column 1"},
      {"- max_rotation_age\n", "invalid type: sequence, expected struct YamlConfig at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_yaml_config(c.text);
    // Each case must fail, and its message must match exactly, position included.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// Sets or removes an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // The old value is saved before anything is changed so that the destructor can put it back.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // getenv's pointer is copied into a string because a later setenv or unsetenv may overwrite
    // the text it points to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that existed before is set back to its old value; one that did not exist is unset
  // again, not left empty.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Copies are refused so that only one object restores a given variable.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not owned; every caller passes a string literal, which outlives the object.
  const char* name_;
  std::optional<std::string> old_;
};

// A tool configuration and a loader configuration in a temporary folder.
class ResolveTest : public ::testing::Test {
 protected:
  // Runs after all members are built, so the temporary folder exists and both variables are
  // already cleared.
  ResolveTest() { write_file(tarn_path(), kTarnText); }

  std::string config_path() const { return dir_.file("config.yml"); }
  std::string tarn_path() const { return dir_.file("tarn.yml"); }

  // A valid tool configuration plus `extra` lines.
  void write_config(const std::string& extra) {
    // The three required keys, followed by whatever the test appends.
    write_file(config_path(), "max_rotation_age: 7\ncsv_directory: /in\nmarl_connection: dbname=m\n" + extra);
  }
  // Starts with the overrides absent and the flag false; a test sets p.marl_data or p.tarn_config
  // itself when it needs one.
  Param param() const { return Param{config_path(), std::nullopt, std::nullopt, false}; }

  // Declared before the two ScopedEnv members, so the folder is created first and removed last.
  TempDir dir_;
  // Without these, the machine's own MARL_DATA or PGDATA could supply a data directory and change
  // the outcome.
  ScopedEnv no_marl_data_{"MARL_DATA", std::nullopt};
  ScopedEnv no_pgdata_{"PGDATA", std::nullopt};
};

TEST_F(ResolveTest, AssemblesTheConfigurationFromBothFiles) {
  write_config("tarn_conf: " + tarn_path() + "\nmarl_data: /data\n");
  const auto config = resolve(param());
  ASSERT_TRUE(config) << support::error_chain(config.error());
  EXPECT_EQ(config->csv_directory, "/in");
  EXPECT_EQ(config->marl_connection, "dbname=m");
  EXPECT_EQ(config->marl_data, "/data");
  EXPECT_EQ(config->max_rotation_age, 7u);
  EXPECT_EQ(config->tarn.table.name, "placeholder");
  EXPECT_EQ(config->tarn.output.oid, 1u);
  // The pickup settings the file leaves out.
  EXPECT_EQ(config->ignore_patterns, (std::vector<std::string>{".*", "*.tmp", "*.part"}));
  // When the file leaves them out, rescan_interval defaults to 60, the header mode to kMatch and
  // settle_time to 1000.
  EXPECT_EQ(config->rescan_interval, 60u);
  EXPECT_EQ(config->tarn.header, tarn::config::HeaderMode::kMatch);
  EXPECT_EQ(config->settle_time, 1000u);
}

// Explicit values, even 0 and an empty list, replace the defaults rather than being treated as
// absent.
TEST_F(ResolveTest, PickupSettingsReplaceTheDefaults) {
  write_config("tarn_conf: " + tarn_path() +
               "\nmarl_data: /data\nignore_patterns: []\nrescan_interval: 5\n"
               "settle_time: 0\n");
  const auto config = resolve(param());
  ASSERT_TRUE(config) << support::error_chain(config.error());
  EXPECT_EQ(config->ignore_patterns, std::vector<std::string>{});
  EXPECT_EQ(config->rescan_interval, 5u);
  EXPECT_EQ(config->settle_time, 0u);
}

// The tool's header_check from before the loader's `header`: still obeyed, with a warning that
// says what to write instead.
TEST_F(ResolveTest, HeaderCheckStillDecidesTheHeaderModeWithAWarning) {
  struct Case {
    const char* line;
    tarn::config::HeaderMode mode;
    const char* warning;  // empty: none
  } cases[] = {
      {"header_check: true\n", tarn::config::HeaderMode::kMatch, "set `header: match` in the loader configuration"},
      {"header_check: false\n", tarn::config::HeaderMode::kSkip, "set `header: skip` in the loader configuration"},
      {"", tarn::config::HeaderMode::kMatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_config("tarn_conf: " + tarn_path() + "\nmarl_data: /data\n" + c.line);
    // A fresh logger is installed for each case, so its output lands in the stderr that is being
    // captured.
    support::log::reset_for_testing();
    support::log::install(false);
    ::testing::internal::CaptureStderr();
    const auto config = resolve(param());
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The logger is reset before the assertions, so a failed ASSERT_TRUE, which returns early,
    // cannot leave it installed.
    support::log::reset_for_testing();
    ASSERT_TRUE(config) << support::error_chain(config.error());
    EXPECT_EQ(config->tarn.header, c.mode);
    // An empty warning means none is expected, and then the key must not be mentioned in the log
    // at all.
    if (*c.warning != '\0') {
      EXPECT_NE(log.find("header_check is deprecated"), std::string::npos) << log;
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("header_check"), std::string::npos) << log;
    }
  }
}

// Where the data directory comes from: the option, the file, MARL_DATA, PGDATA, first match wins.
TEST_F(ResolveTest, DataDirectoryPrecedence) {
  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt option, file, marl_data_env, pgdata_env;
    Opt expected;       // the data directory, or
    std::string chain;  // the error chain
  };
  // An empty MARL_DATA counts as set and wins over PGDATA, while a non-UTF-8 MARL_DATA is passed
  // over. When nothing is found, only the PGDATA lookup's cause is reported, and a non-UTF-8
  // PGDATA appears in the message with its bad byte replaced.
  const std::vector<Case> cases = {
      {"option wins", "/opt", "/file", "/env", "/pg", "/opt", ""},
      {"file next", std::nullopt, "/file", "/env", "/pg", "/file", ""},
      {"MARL_DATA next", std::nullopt, std::nullopt, "/env", "/pg", "/env", ""},
      {"PGDATA last", std::nullopt, std::nullopt, std::nullopt, "/pg", "/pg", ""},
      {"empty MARL_DATA is set", std::nullopt, std::nullopt, "", "/pg", "", ""},
      {"MARL_DATA not UTF-8 is passed over", std::nullopt, std::nullopt, "bad\xff", "/pg", "/pg", ""},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "MARL data directory not found\nCaused by:\n  -> environment variable not found"},
      {"only the PGDATA lookup is reported", std::nullopt, std::nullopt, "bad\xff", std::nullopt, std::nullopt,
       "MARL data directory not found\nCaused by:\n  -> environment variable not found"},
      {"PGDATA not UTF-8", std::nullopt, std::nullopt, std::nullopt, "bad\xff", std::nullopt,
       "MARL data directory not found\nCaused by:\n"
       "  -> environment variable was not valid unicode: \"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // tarn_conf is always written so that resolve gets as far as the data directory step;
    // marl_data is written only when the case gives one.
    write_config("tarn_conf: " + tarn_path() + "\n" + (c.file ? "marl_data: " + *c.file + "\n" : ""));
    // These nest inside the fixture's own ScopedEnv members and are undone at the end of each
    // iteration, which leaves both variables unset for the next case.
    ScopedEnv marl_data("MARL_DATA", c.marl_data_env);
    ScopedEnv pgdata("PGDATA", c.pgdata_env);
    Param p = param();
    p.marl_data = c.option;
    const auto config = resolve(p);
    if (c.expected) {
      ASSERT_TRUE(config) << support::error_chain(config.error());
      EXPECT_EQ(config->marl_data, *c.expected);
    } else {
      ASSERT_FALSE(config);
      // Every failure in this table has the same kind; only the cause chain tells them apart.
      EXPECT_EQ(config.error().kind(), Error::Kind::kDataDirectoryMissing);
      EXPECT_EQ(support::error_chain(config.error()), c.chain);
    }
  }
}

// Each step's failure, with the whole chain; a later step's fault (here: no data directory
// anywhere) never shows before an earlier one.
TEST_F(ResolveTest, FailuresCarryTheirCauses) {
  // This file is never written, so reading it fails.
  const std::string missing = dir_.file("missing.yml");
  // Has no output section, which makes the loader reader fail with a position.
  const std::string broken_tarn = "general: {}\ntable: {name: t, fields: {a: integer}}\n";
  write_file(dir_.file("broken_tarn.yml"), broken_tarn);
  struct Case {
    const char* name;
    std::optional<std::string> config_text;  // nullopt: no file at the configured path
    std::optional<std::string> tarn_option;
    Error::Kind kind;
    std::string chain;
  };
  // None of these cases provides a data directory, yet each one fails at its own earlier step:
  // reading the file, parsing it, naming the loader file, then reading the loader file.
  const std::vector<Case> cases = {
      {"no configuration file", std::nullopt, std::nullopt, Error::Kind::kConfigRead,
       "Unable to read configuration file \"" + config_path() +
           "\"\nCaused by:\n  -> No such file or directory (os error 2)"},
      {"invalid configuration", "max_rotation_age: 1\ncsv_directory: a\n", std::nullopt, Error::Kind::kConfigInvalid,
       "Configuration file is invalid: \"" + config_path() +
           "\"\nCaused by:\n  -> missing field `marl_connection` at line 1 column 1"},
      {"no loader configuration named", "max_rotation_age: 1\ncsv_directory: a\nmarl_connection: x\n", std::nullopt,
       Error::Kind::kTarnConfigMissing,
       "TARN config not specified: no --tarn-config and no tarn_conf in \"" + config_path() + "\""},
      {"loader configuration missing",
       "max_rotation_age: 1\ncsv_directory: a\nmarl_connection: x\ntarn_conf: " + missing + "\n", std::nullopt,
       Error::Kind::kTarnConfigRead,
       "Unable to read TARN \"" + missing + "\"\nCaused by:\n  -> Read config \"\"" + missing +
           "\"\"\n  -> No such file or directory (os error 2)"},
      // The reader's report with its position, without the whole text.
      {"loader configuration broken", "max_rotation_age: 1\ncsv_directory: a\nmarl_connection: x\n",
       dir_.file("broken_tarn.yml"), Error::Kind::kTarnConfigRead,
       "Unable to read TARN \"" + dir_.file("broken_tarn.yml") +
           "\"\nCaused by:\n  -> missing field `output` at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without text deletes the file a previous case wrote, so the configured path does not
    // exist.
    if (c.config_text)
      write_file(config_path(), *c.config_text);
    else
      std::remove(config_path().c_str());
    Param p = param();
    // The broken-loader case names its file only through the option, because its tool file has no
    // tarn_conf.
    p.tarn_config = c.tarn_option;
    const auto config = resolve(p);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.kind);
    EXPECT_EQ(support::error_chain(config.error()), c.chain);
  }
}

TEST_F(ResolveTest, ConfigurationPathThatIsAFolderIsUnreadable) {
  Param p = param();
  // Points the configuration path at the temporary folder itself, so reading it fails with EISDIR.
  p.config = dir_.path();
  const auto config = resolve(p);
  ASSERT_FALSE(config);
  EXPECT_EQ(support::error_chain(config.error()),
            "Unable to read configuration file \"" + dir_.path() + "\"\nCaused by:\n  -> Is a directory (os error 21)");
}

TEST_F(ResolveTest, TarnConfigOptionOverridesTheFile) {
  // The file names a loader file that does not exist; success shows that the option is used in its
  // place and the file's path is never read.
  write_config("tarn_conf: " + dir_.file("missing.yml") + "\nmarl_data: /data\n");
  Param p = param();
  p.tarn_config = tarn_path();
  const auto config = resolve(p);
  ASSERT_TRUE(config) << support::error_chain(config.error());
  EXPECT_EQ(config->tarn.table.name, "placeholder");
}

}  // namespace
}  // namespace scree::config
