// Which files a pass takes up: the names it never loads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/src/ignored_names.h"

namespace scree {
namespace {

// A name starting with '.' is ignored whatever the list says. Any other name is ignored only when
// a pattern matches the whole name, case-sensitively, with shell-style '*', bracket classes and
// backslash escapes; so "*.tmp" misses "a.tmp.csv" and "a.TMP".
TEST(IgnoredName, HiddenNamesAlwaysPatternsAsConfigured) {
  const std::vector<std::string> defaults = {".*", "*.tmp", "*.part"};
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    bool ignored;
  };
  // In the C++ source "a\\*.csv" is the pattern a\*.csv, whose escaped '*' matches only a literal
  // asterisk.
  const std::vector<Case> cases = {
      {"a.csv", defaults, false},
      {".a.csv.Xy12Zq", defaults, true},  // rsync's temporary name
      {".kick", {}, true},                // hidden, whatever the list says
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

// Only exact names count: a longer name sharing the prefix, like scree_swap2, is not a destination
// folder.
TEST(IgnoredName, OnlyTheTwoDestinationFoldersAreExpected) {
  EXPECT_TRUE(destination_folder_name("scree_swap"));
  EXPECT_TRUE(destination_folder_name("scree_error"));
  EXPECT_FALSE(destination_folder_name("scree_swap2"));
  EXPECT_FALSE(destination_folder_name("sub"));
}

}  // namespace
}  // namespace scree
