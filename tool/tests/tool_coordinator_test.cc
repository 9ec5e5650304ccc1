// The parts of the coordinator's check that need no server: reading a partition's bound as the
// coordinator's catalog prints it, and the configuration section.
#include "tool/src/coordinator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool/src/config.h"

namespace scree {
namespace {

// Each bound becomes the text of its lower and upper value, where nullopt stands for MINVALUE or
// MAXVALUE.
TEST(RangeBound, ReadsTheCatalogsTextOfASingleColumnRange) {
  struct Case {
    std::string text;
    std::optional<RangeBound> expected;  // nullopt: refused
  };
  // Quoted values are unquoted, with '' collapsed to ', and a parenthesis inside quotes does not
  // end the value. An empty quoted string is a value, but empty parentheses are refused. Since a
  // trailing space is also refused, the whole text must match.
  const std::vector<Case> cases = {
      {"FOR VALUES FROM (1) TO (100)", RangeBound{"1", "100"}},
      {"FOR VALUES FROM (MINVALUE) TO (-5)", RangeBound{std::nullopt, "-5"}},
      {"FOR VALUES FROM (100) TO (MAXVALUE)", RangeBound{"100", std::nullopt}},
      {"FOR VALUES FROM ('-5') TO ('1e3')", RangeBound{"-5", "1e3"}},
      {"FOR VALUES FROM ('a') TO ('it''s')", RangeBound{"a", "it's"}},
      {"FOR VALUES FROM ('x)') TO ('(y')", RangeBound{"x)", "(y"}},
      {"FOR VALUES FROM ('') TO ('m')", RangeBound{"", "m"}},
      // Not a range of one column: refused, never guessed at.
      {"DEFAULT", std::nullopt},
      {"FOR VALUES IN (1, 2)", std::nullopt},
      {"FOR VALUES FROM (1, 5) TO (2, 5)", std::nullopt},
      {"FOR VALUES FROM ('a') TO ('b'", std::nullopt},
      {"FOR VALUES FROM ('a) TO ('b')", std::nullopt},
      {"FOR VALUES FROM (1) TO (2) ", std::nullopt},
      {"FOR VALUES FROM () TO (2)", std::nullopt},
      {"FOR VALUES FROM (now()) TO (2)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_range_bound(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      // A refusal's error is just the bound's text, quoted.
      EXPECT_EQ(parsed.error(), "the bound \"" + c.text + "\"");
    }
  }
}

TEST(CoordinatorConfig, ReadsTheSectionAndRefusesAServerNameThatCannotNameItsTables) {
  const std::string base = "max_rotation_age: 1\ncsv_directory: /in\nmarl_connection: x\n";
  const auto with = config::parse_yaml_config(base + "coordinator:\n  connection: host=c dbname=m\n  server: node1\n");
  ASSERT_TRUE(with) << with.error().message();
  ASSERT_TRUE(with->coordinator);
  EXPECT_EQ(*with->coordinator, (config::CoordinatorConfig{"host=c dbname=m", "node1"}));
  // With no coordinator section, the field is absent rather than holding defaults.
  EXPECT_EQ(config::parse_yaml_config(base)->coordinator, std::nullopt);

  struct Case {
    std::string section;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"coordinator:\n  server: node1\n", "missing field `connection` at line 5 column 3"},
      {"coordinator:\n  connection: x\n  server: ''\n",
       "invalid value: string \"\", expected a foreign server name of 1 to 43 bytes at line 5 column 3"},
      {"coordinator:\n  connection: x\n  server: " + std::string(44, 'n') + "\n",
       "invalid value: string \"" + std::string(44, 'n') +
           "\", expected a foreign server name of 1 to 43 bytes at line 5 column 3"},
      {"coordinator: node1\n", "invalid type: string \"node1\", expected struct CoordinatorConfig at line 4 column 14"},
  };
  for (const Case& c : cases) {
    const auto parsed = config::parse_yaml_config(base + c.section);
    ASSERT_FALSE(parsed) << c.section;
    EXPECT_EQ(parsed.error().message(), c.message) << c.section;
  }
}

}  // namespace
}  // namespace scree
