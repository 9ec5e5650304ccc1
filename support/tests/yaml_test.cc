// Documents that a few bytes make enormous: deep nesting and nested aliases must be refused
// with an error, not by a stack overflow or by exhausting memory.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/yaml/yaml.h"

namespace support::yaml {
namespace {

std::string nested_sequences(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_mappings(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{a: ";
  text += "x";
  for (size_t i = 0; i < depth; ++i) text += "}";
  return text;
}

// Ten lines, each ten aliases of the one before: 10^10 nodes when copied out.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += fmt::format("a{}: &a{} [", i, i);
    for (int k = 0; k < 10; ++k) text += fmt::format("{}*a{}", k == 0 ? "" : ", ", i - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlLimits, RefusesDocumentsThatExplode) {
  struct Case {
    const char* name;
    std::string text;
    std::string what;
  } cases[] = {
      {"sequences one level too deep", nested_sequences(129), "recursion limit exceeded"},
      {"mappings one level too deep", nested_mappings(129), "recursion limit exceeded"},
      // Overflowed the stack before nesting was bounded.
      {"sequences 50000 deep", nested_sequences(50000), "recursion limit exceeded"},
      // Took all memory before aliases were bounded.
      {"nested aliases", alias_bomb(), "repetition limit exceeded: aliases expand to too many nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = parse_document(c.text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().what(), c.what);
  }
}

TEST(YamlLimits, AcceptsNestingAndAliasesUpToTheLimits) {
  auto deep = parse_document(nested_sequences(128));
  ASSERT_TRUE(deep.has_value()) << deep.error().message();
  const Node* node = &*deep;
  size_t depth = 0;
  for (; node->kind == Node::Kind::kSequence && !node->items.empty(); node = &node->items[0]) ++depth;
  EXPECT_EQ(depth, 127u);  // the innermost sequence is empty

  // An alias is a full copy of its anchor, at the alias's own position.
  auto aliased = parse_document("a: &cols {id: integer, v: text}\nb: *cols\nc: [*cols, *cols]\n");
  ASSERT_TRUE(aliased.has_value()) << aliased.error().message();
  const Node& a = aliased->entries[0].second;
  const Node& b = aliased->entries[1].second;
  ASSERT_EQ(b.kind, Node::Kind::kMapping);
  ASSERT_EQ(b.entries.size(), 2u);
  EXPECT_EQ(b.entries[1].second.scalar, "text");
  EXPECT_EQ(b.mark.line, 2u);
  EXPECT_EQ(a.mark.line, 1u);
  EXPECT_EQ(aliased->entries[2].second.items.size(), 2u);
}

}  // namespace
}  // namespace support::yaml
