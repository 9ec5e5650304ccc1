// A YAML document as a small tree that remembers where each node stood, and typed readers that
// report every fault with that position ("duplicate field `threads` at line 3 column 3").
//
// Both configuration files of the system are read through this: libyaml parses the text into
// events, this builds the tree, and the configuration readers map it onto their records.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace support::yaml {

// 1-based line and column of a node's first character.
struct Mark {
  size_t line = 0;
  size_t column = 0;
};

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  Mark mark;
  std::string scalar;                          // kScalar: the text; quoted scalars are never null, numbers or booleans
  bool plain = true;                           // kScalar: written without quotes
  std::vector<Node> items;                     // kSequence
  std::vector<std::pair<Node, Node>> entries;  // kMapping, in document order, duplicates kept

  // Declared here and defaulted below, once Node is complete: clang with libstdc++ refuses to
  // instantiate std::pair<Node, Node> for the implicit members inside the class.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// The YAML reader's report: what is wrong and where.
class Error : public ErrorBase {
 public:
  Error(std::string what, Mark mark) : what_(std::move(what)), mark_(mark) {}
  std::string message() const override;
  const std::string& what() const { return what_; }
  Mark mark() const { return mark_; }

 private:
  std::string what_;
  Mark mark_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Parses text that must hold exactly one document. An empty text, a text with only comments
// and a text with a second document are refused, and so are collections nested more than 128
// deep ("recursion limit exceeded") and aliases that would add more than 100000 nodes in all
// ("repetition limit exceeded"): aliases are resolved by copying.
Result<Node> parse_document(std::string_view text);

// Typed scalars. Integers are decimal or 0x/0o/0b prefixed with an optional sign; a negative or
// too large value is "invalid value: integer `-1`, expected u32".
Result<uint64_t> read_u64(const Node& node);
Result<uint32_t> read_u32(const Node& node);
Result<bool> read_bool(const Node& node);
Result<std::string> read_string(const Node& node);
Result<std::vector<std::string>> read_string_list(const Node& node);

// Refuses a key repeated within one mapping anywhere in `node` and below it: "duplicate field
// `k`" at the first repeated key in document order. Only scalar keys are compared, by their
// text (a quoted and a plain "a" are the same key). For values a reader passes over; a reader
// checks the keys of the mappings it visits itself, entry by entry.
Result<void> refuse_duplicate_keys(const Node& node);

// How a node shows in an "invalid type" report: `string "abc"`, `integer `12``, `a sequence`.
std::string describe(const Node& node);
Error invalid_type(const Node& node, std::string_view expected);

}  // namespace support::yaml
