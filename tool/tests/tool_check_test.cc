// `scree check` through the real binary: no server, no data directory, only the two
// configuration files and the files to check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tool/tests/scree_process.h"

namespace scree {
namespace {

using scree_testing::run_scree;
using scree_testing::TempDir;
using scree_testing::without_stamps;
using scree_testing::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kTarn =
    "general: {}\n"
    "output:\n"
    "  oid: 1\n"
    "table:\n"
    "  name: t\n"
    "  fields:\n"
    "    instance_id: integer\n"
    "    metric_dt: timestamp\n"
    "input:\n"
    "  delimiter: \",\"\n";

class Check : public ::testing::Test {
 protected:
  Check() {
    write_file(tarn(), kTarn);
    write_file(good(), "instance_id,metric_dt\n1,2024-01-31 10:00:00\n2,2024-01-31 10:00:01\n");
    write_file(bad(), "instance_id,metric_dt\n1,2024-01-31 10:00:00\nx,2024-01-31 10:00:01\n");
    write_file(header_only(), "instance_id,metric_dt\n");
  }
  std::string tarn() const { return dir_.file("tarn.yml"); }
  std::string good() const { return dir_.file("good.csv"); }
  std::string bad() const { return dir_.file("bad.csv"); }
  std::string header_only() const { return dir_.file("header.csv"); }

  TempDir dir_;
};

// Every file is checked, whatever came before it; the status says whether all passed, stdout
// names those that did and stderr says what is wrong with the others, naming them.
TEST_F(Check, ReportsEveryFileAndFailsWhenAnyFails) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int status;
    std::string out;
    std::vector<std::string> errors;  // in stderr
  };
  const std::vector<Case> cases = {
      {"good", {good()}, 0, good() + ": valid\n", {}},
      {"bad then good",
       {bad(), good()},
       1,
       good() + ": valid\n",
       {"][tarn::data_source::csv][ERROR] Line 1, row 3 (file \"" + bad() + "\")\n",
        "[scree][ERROR] Failed csv validation: Total errors in csv file: '1' (file \"" + bad() + "\")\n"}},
      // Valid, but without a data record there is no instance identifier: a load would fail.
      {"header only", {header_only()}, 1, "", {"[scree][ERROR] Input CSV is empty (file \"" + header_only() + "\")\n"}},
      {"missing",
       {dir_.file("missing.csv")},
       1,
       "",
       {"[scree][ERROR] Failed to read csv: Cannot open CSV file", " (file \"" + dir_.file("missing.csv") + "\")\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check", "-t", tarn()};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const auto outcome = run_scree(args);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, c.out);
    for (const std::string& error : c.errors) EXPECT_THAT(outcome.err, HasSubstr(error));
    if (c.errors.empty()) {
      EXPECT_THAT(outcome.err, Not(HasSubstr("][ERROR]")));
    }
  }
}

// The loader configuration's general.max_logged_faults bounds the fault records of each file;
// the faults past it are counted in the total.
TEST_F(Check, FaultsPastTheLimitAreCountedNotLogged) {
  const std::string limited = dir_.file("limited.yml");
  std::string text = kTarn;
  text.replace(text.find("general: {}"), 11, "general: {max_logged_faults: 1}");
  write_file(limited, text);
  write_file(dir_.file("short.csv"), "instance_id,metric_dt\n1\n2\n3\n");
  const auto outcome = run_scree({"check", "-t", limited, dir_.file("short.csv")});
  EXPECT_EQ(outcome.status, 1);
  const std::string file = " (file \"" + dir_.file("short.csv") + "\")\n";
  const std::string err = without_stamps(outcome.err);
  EXPECT_EQ(err, "[T][tarn::data_source::csv][ERROR] Record on line 2 has 1 fields, but the first record has 2" + file +
                     "[T][tarn::data_source::csv][ERROR] 3 faults in total, 2 of them not logged "
                     "(general.max_logged_faults is 1)" +
                     file + "[T][scree][ERROR] Failed csv validation: Total errors in csv file: '3'" + file);
}

// The loader configuration comes from the tool configuration's tarn_conf when -t is not given;
// neither marl_data nor a reachable server is needed.
TEST_F(Check, ReadsTheLoaderConfigurationThroughTheToolConfiguration) {
  write_file(dir_.file("config.yml"),
             "max_rotation_age: 1\ncsv_directory: /nonexistent\n"
             "marl_connection: host=/nonexistent dbname=none\ntarn_conf: " +
                 tarn() + "\n");
  const auto outcome = run_scree({"check", "-c", dir_.file("config.yml"), good()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, good() + ": valid\n");
}

// A key neither configuration knows is still ignored, but named in a warning with the known
// key closest to it, so that a misspelt setting does not silently keep its default.
TEST_F(Check, UnknownKeysAreWarnedAboutWithTheClosestKnownOne) {
  write_file(tarn(), std::string(kTarn).replace(0, 12, "general:\n  thread: 4\n"));
  write_file(dir_.file("config.yml"),
             "max_rotation_age: 1\ncsv_directory: /nonexistent\n"
             "marl_connection: x\ntarn_conf: " +
                 tarn() + "\nheader_chek: false\n");
  const auto outcome = run_scree({"check", "-c", dir_.file("config.yml"), good()});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, good() + ": valid\n");
  EXPECT_EQ(without_stamps(outcome.err),
            "[T][scree::config][WARN] Unknown key \"header_chek\" at line 5 column 1 is ignored; the closest known "
            "key is \"header_check\"\n"
            "[T][scree::config][WARN] Unknown key \"thread\" at line 2 column 3 is ignored; the closest known key is "
            "\"threads\"\n"
            "[T][tarn::data_source::csv][INFO] CSV file is valid. (file \"" +
                good() + "\")\n");
}

TEST_F(Check, UnreadableConfigurationIsAConfigurationError) {
  const auto outcome = run_scree({"check", "-c", dir_.file("missing.yml"), good()});
  EXPECT_EQ(outcome.status, 78);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(without_stamps(outcome.err),
            "[T][scree][ERROR] Terminating with error:\nUnable to read configuration file \"" +
                dir_.file("missing.yml") + "\"\nCaused by:\n  -> No such file or directory (os error 2)\n");
}

// Without files the whole set-up is checked, configuration first: a configuration that cannot
// be read ends it as it ends a start, before any server is looked for.
TEST_F(Check, WithoutFilesAnUnreadableConfigurationIsAConfigurationError) {
  const auto outcome = run_scree({"check", "-c", dir_.file("missing.yml")});
  EXPECT_EQ(outcome.status, 78);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(without_stamps(outcome.err),
            "[T][scree][ERROR] Terminating with error:\nUnable to read configuration file \"" +
                dir_.file("missing.yml") + "\"\nCaused by:\n  -> No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace scree
