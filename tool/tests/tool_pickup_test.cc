// Which files a pass takes up: the names it never loads, and the optional header check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "tool/src/header_check.h"
#include "tool/src/ignored_names.h"

namespace scree {
namespace {

using scree_testing::TempDir;
using scree_testing::write_file;

TEST(IgnoredName, HiddenNamesAlwaysPatternsAsConfigured) {
  const std::vector<std::string> defaults = {".*", "*.tmp", "*.part"};
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"a.csv", defaults, false},
      {".a.csv.Xy12Zq", defaults, true},  // rsync's temporary name
      {".kick", {}, true},                 // hidden, whatever the list says
      {"a.csv.tmp", defaults, true},
      {"a.csv.part", defaults, true},
      {"a.tmp.csv", defaults, false},
      {"a.TMP", defaults, false},  // the case counts
      {"a.csv.tmp", {}, false},
      {"part-0001.csv", {"part-*"}, true},
      {"a.csv", {"[ab].csv"}, true},
      {"c.csv", {"[ab].csv"}, false},
      {"a*.csv", {"a\\*.csv"}, true},
      {"ab.csv", {"a\\*.csv"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ignored_name(c.name, c.patterns), c.ignored);
  }
}

TEST(IgnoredName, OnlyTheTwoDestinationFoldersAreExpected) {
  EXPECT_TRUE(destination_folder_name("scree_swap"));
  EXPECT_TRUE(destination_folder_name("scree_error"));
  EXPECT_FALSE(destination_folder_name("scree_swap2"));
  EXPECT_FALSE(destination_folder_name("sub"));
}

TEST(HeaderCheck, TheFirstRowMustNameTheColumnsInOrder) {
  tarn::TupleDescription columns;
  for (const char* name : {"instance_id", "metric_dt", "metric_value"}) {
    columns.columns.push_back(tarn::ColumnDescription{name, {}, true});
  }
  struct Case {
    std::string content;
    std::string fault;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"instance_id,metric_dt,metric_value\n1,2024-01-31 10:00:00,1.5\n", ""},
      {"instance_id,metric_dt,metric_value\n", ""},
      {"\"instance_id\",metric_dt,\"metric_value\"\r\n", ""},
      // A file whose header row was loaded on its own: its first row is data.
      {"1,2024-01-31 10:00:00,1.5\n2,2024-01-31 10:00:01,2.5\n",
       "does not name the configured columns in order: expected \"instance_id\", \"metric_dt\", \"metric_value\", "
       "found \"1\", \"2024-01-31 10:00:00\", \"1.5\""},
      {"metric_dt,instance_id,metric_value\n", "found \"metric_dt\", \"instance_id\", \"metric_value\""},
      {"instance_id,metric_dt\n", "found \"instance_id\", \"metric_dt\""},
      {"instance_id,metric_dt,metric_value,extra\n", "found \"instance_id\", \"metric_dt\", \"metric_value\", \"extra\""},
      {"Instance_id,metric_dt,metric_value\n", "found \"Instance_id\""},
      {"", "has no header row; expected \"instance_id\", \"metric_dt\", \"metric_value\""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(dir.file("a.csv"), c.content);
    const auto checked = check_header(dir.file("a.csv"), columns);
    if (c.fault.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_THAT(checked.error(), ::testing::HasSubstr(c.fault));
      EXPECT_THAT(checked.error(), ::testing::HasSubstr("\"" + dir.file("a.csv") + "\""));
    }
  }
  const auto missing = check_header(dir.file("missing.csv"), columns);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("Unable to read the header row of \"" + dir.file("missing.csv")));
}

}  // namespace
}  // namespace scree
