/*
 * Tests how scree reads its command line, in two ways: through the real binary, for which stream
 * gets help, version and usage errors and with what exit status, and in process through parse_cli,
 * for how the options of `load` and `check` fill Param and CheckParam. parse_args builds an argv
 * that starts with "scree", so parse_cli sees the arguments as the binary would. Each test walks a
 * table of cases, traced by its arguments, so a failing case names itself.
 */
#include "tool/src/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tool/tests/scree_process.h"

namespace scree {
namespace {

using scree_testing::run_scree;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// parse_cli on "scree" followed by `args`.
std::variant<Cli, Exit> parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // argv[0] is the program name, as in a real process. The pointers from c_str stay valid for the
  // call, because `args` outlives it.
  std::vector<const char*> argv = {"scree"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  // The tests below expect the Cli alternative. On the other one they assert and print what
  // parse_cli wrote to `err`.
  return parse_cli(static_cast<int>(argv.size()), argv.data(), out, err);
}

// The command line through the real binary: what goes to which stream, and the status.
TEST(CommandLine, AnswersHelpVersionAndUsageErrorsOnTheRightStream) {
  // Each case holds one matcher per stream. A case can then require one stream to be empty and the
  // other to hold help or usage text.
  struct Case {
    std::vector<std::string> args;
    int status;
    ::testing::Matcher<std::string> out;
    ::testing::Matcher<std::string> err;
  };
  // Several cases check for the same full help: -h, help, and a bare call, which prints it to
  // stderr. So all three must print the same top-level text.
  const auto top_help =
      AllOf(HasSubstr("SCREE uploads metrics data to MARL"), HasSubstr("Usage: scree"), HasSubstr("load"),
            HasSubstr("Prints help information"), HasSubstr("Prints version information"),
            HasSubstr("Prints this message or the help of the given subcommand(s)"),
            HasSubstr("Validates CSV files against the configuration, without a server; without files, the set-up"));
  const auto load_help =
      AllOf(HasSubstr("Usage: scree load"), HasSubstr("-c,--config PATH"), HasSubstr("Configuration file path"),
            HasSubstr("--once"), HasSubstr("-t,--tarn-config PATH"), HasSubstr("TARN configuration file path"),
            HasSubstr("-D,--marl-data PATH"), HasSubstr("MARL data directory"), HasSubstr("-v,--verbose"),
            HasSubstr("Print verbose output"), HasSubstr("-V,--version"), HasSubstr("-h,--help"));
  const auto check_help =
      AllOf(HasSubstr("Usage: scree check [OPTIONS] [FILE...]"), HasSubstr("-c,--config PATH"),
            HasSubstr("-t,--tarn-config PATH"), HasSubstr("CSV files to check"), HasSubstr("-D,--marl-data PATH"));
  // A usage error prints the usage line but not the option descriptions. Requiring "Configuration
  // file path" to be absent tells a usage error apart from the full help of `load`.
  const auto load_usage = AllOf(HasSubstr("Usage: scree load"), Not(HasSubstr("Configuration file path")));
  // The top-level version carries a 40-hex-digit commit. A subcommand's version is "scree-<name>
  // 1.5.3" with no commit.
  const std::vector<Case> cases = {
      {{"--version"}, 0, MatchesRegex("scree 1\\.5\\.3, commit [0-9a-f]{40}\n"), IsEmpty()},
      {{"-V"}, 0, MatchesRegex("scree 1\\.5\\.3, commit [0-9a-f]{40}\n"), IsEmpty()},
      {{"load", "--version"}, 0, "scree-load 1.5.3\n", IsEmpty()},
      {{"load", "-V"}, 0, "scree-load 1.5.3\n", IsEmpty()},
      {{"-h"}, 0, top_help, IsEmpty()},
      {{"help"}, 0, top_help, IsEmpty()},
      {{"help", "load"}, 0, load_help, IsEmpty()},
      {{"load", "--help"}, 0, load_help, IsEmpty()},
      // Without a subcommand there is nothing to do: the help, but as a failure.
      {{}, 1, IsEmpty(), top_help},
      {{"load", "--bogus"}, 1, IsEmpty(), AllOf(HasSubstr("--bogus"), load_usage)},
      {{"load", "-c"}, 1, IsEmpty(), AllOf(HasSubstr("--config"), load_usage)},
      {{"load", "--marl-data"}, 1, IsEmpty(), AllOf(HasSubstr("--marl-data"), load_usage)},
      {{"load", "unexpected"}, 1, IsEmpty(), AllOf(HasSubstr("unexpected"), load_usage)},
      {{"bogus"}, 1, IsEmpty(), AllOf(HasSubstr("bogus"), HasSubstr("Usage: scree"))},
      {{"help", "bogus"}, 1, IsEmpty(), AllOf(HasSubstr("bogus"), HasSubstr("Usage: scree"))},
      {{"help", "check"}, 0, check_help, IsEmpty()},
      {{"check", "--version"}, 0, "scree-check 1.5.3\n", IsEmpty()},
      // Files are checked without a data directory: one given with them is a mistake.
      {{"check", "-D", "/data", "a.csv"}, 1, IsEmpty(), AllOf(HasSubstr("marl-data"), HasSubstr("Usage: scree check"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto outcome = run_scree(c.args);
    // The status is 0 for help and version. It is 1 for every usage error and for a call without a
    // subcommand.
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_THAT(outcome.out, c.out);
    EXPECT_THAT(outcome.err, c.err);
    // Parsing comes before the logger: no log record, whatever happened.
    EXPECT_THAT(outcome.err, Not(HasSubstr("][scree")));
  }
}

// The options of `load` land in Param unchanged; absent options stay absent.
TEST(CommandLine, FillsParamFromShortAndLongOptions) {
  struct Case {
    std::vector<std::string> args;
    Param expected;
  };
  // Param is built in field order: config, tarn_config, marl_data, verbose, once. In the fourth
  // case, "-D" "" gives marl_data as an empty string, not nullopt: an empty value still counts as
  // a given option.
  const std::vector<Case> cases = {
      {{"load"}, Param{}},
      {{"load", "-c", "a.yml", "-t", "t.yml", "-D", "/data", "-v"}, Param{"a.yml", "t.yml", "/data", true, false}},
      {{"load", "--config", "a.yml", "--tarn-config", "t.yml", "--marl-data", "/data", "--verbose", "--once"},
       Param{"a.yml", "t.yml", "/data", true, true}},
      {{"load", "--config=a.yml", "-D", ""}, Param{"a.yml", std::nullopt, "", false, false}},
      // No expansion of any kind: the path is used as given.
      {{"load", "-c", "~/$HOME/x y.yml"}, Param{"~/$HOME/x y.yml", std::nullopt, std::nullopt, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    const auto parsed = parse_args(c.args, out, err);
    // An ASSERT, not an EXPECT, so that std::get below is never reached with a failed parse.
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << err.str();
    EXPECT_EQ(std::get<Cli>(parsed).command, Command::kLoad);
    const Param& param = std::get<Cli>(parsed).load;
    EXPECT_EQ(param.config, c.expected.config);
    EXPECT_EQ(param.tarn_config, c.expected.tarn_config);
    EXPECT_EQ(param.marl_data, c.expected.marl_data);
    EXPECT_EQ(param.verbose, c.expected.verbose);
    EXPECT_EQ(param.once, c.expected.once);
    // A successful parse writes nothing to either stream.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
}

// The options and files of `check` land in CheckParam; files keep their order.
TEST(CommandLine, FillsCheckParam) {
  struct Case {
    std::vector<std::string> args;
    CheckParam expected;
  };
  // CheckParam is built in field order: config, tarn_config, marl_data, files, verbose. In the
  // second case "-v" follows the files, so options may come after positional files, and "b.csv",
  // "a.csv" must stay in that order.
  const std::vector<Case> cases = {
      {{"check", "a.csv"}, CheckParam{std::nullopt, std::nullopt, std::nullopt, {"a.csv"}, false}},
      {{"check", "-t", "t.yml", "b.csv", "a.csv", "-v"},
       CheckParam{std::nullopt, "t.yml", std::nullopt, {"b.csv", "a.csv"}, true}},
      {{"check", "--config", "c.yml", "--tarn-config=t.yml", "x y.csv"},
       CheckParam{"c.yml", "t.yml", std::nullopt, {"x y.csv"}, false}},
      // Without files the set-up is checked, with the data directory given or found.
      {{"check"}, CheckParam{std::nullopt, std::nullopt, std::nullopt, {}, false}},
      {{"check", "-c", "c.yml", "-D", "/data"}, CheckParam{"c.yml", std::nullopt, "/data", {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    const auto parsed = parse_args(c.args, out, err);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed)) << err.str();
    EXPECT_EQ(std::get<Cli>(parsed).command, Command::kCheck);
    const CheckParam& param = std::get<Cli>(parsed).check;
    EXPECT_EQ(param.config, c.expected.config);
    EXPECT_EQ(param.tarn_config, c.expected.tarn_config);
    EXPECT_EQ(param.marl_data, c.expected.marl_data);
    // The files are compared as a whole vector, so both their order and their count must match.
    EXPECT_EQ(param.files, c.expected.files);
    EXPECT_EQ(param.verbose, c.expected.verbose);
  }
}

}  // namespace
}  // namespace scree
