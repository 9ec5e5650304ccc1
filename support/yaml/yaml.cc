#include "support/yaml/yaml.h"

#include <yaml.h>

#include <charconv>
#include <map>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

namespace support::yaml {
namespace {

Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Owns a libyaml parser for the duration of one parse.
class EventParser {
 public:
  explicit EventParser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~EventParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // Advances to the next event; the previous one is released.
  Result<const yaml_event_t*> next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      const char* problem = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
      std::string what = problem;
      if (parser_.context != nullptr) what = fmt::format("{} {}", parser_.context, problem);
      return tl::unexpected(Error(what, mark_of(parser_.problem_mark)));
    }
    has_event_ = true;
    return &event_;
  }

 private:
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

// Builds the tree of one document. An alias is resolved by copying the anchored node, so a
// few lines of nested aliases could stand for billions of nodes, and every nesting level is one
// level of recursion here; both are bounded so that such a text is refused with an error
// instead of exhausting memory or the stack:
//
//   a: &a [x, x, x, x, x, x, x, x, x, x]
//   b: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]      100 nodes
//   ...                                                  each line 10 times more
class TreeBuilder {
 public:
  // Deeper than any configuration needs; far from the stack's limit.
  static constexpr size_t kMaxDepth = 128;
  // Nodes that aliases may add to the document in total (about 100 bytes each).
  static constexpr size_t kMaxAliasedNodes = 100000;

  explicit TreeBuilder(EventParser& parser) : parser_(parser) {}

  // Builds the node whose first event is `event`.
  Result<Node> build(const yaml_event_t* event) {
    Node node;
    node.mark = mark_of(event->start_mark);
    const size_t first_node = nodes_++;
    switch (event->type) {
      case YAML_ALIAS_EVENT: {
        --nodes_;
        const std::string anchor = reinterpret_cast<const char*>(event->data.alias.anchor);
        const auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
          return tl::unexpected(Error(fmt::format("unknown anchor `{}`", anchor), node.mark));
        }
        aliased_nodes_ += found->second.size;
        if (aliased_nodes_ > kMaxAliasedNodes) {
          return tl::unexpected(Error("repetition limit exceeded: aliases expand to too many nodes", node.mark));
        }
        nodes_ += found->second.size;
        Node copy = found->second.node;
        copy.mark = node.mark;
        return copy;
      }
      case YAML_SCALAR_EVENT: {
        node.scalar.assign(reinterpret_cast<const char*>(event->data.scalar.value), event->data.scalar.length);
        node.plain =
            event->data.scalar.style == YAML_PLAIN_SCALAR_STYLE || event->data.scalar.style == YAML_ANY_SCALAR_STYLE;
        node.kind = node.plain && is_null_text(node.scalar) ? Node::Kind::kNull : Node::Kind::kScalar;
        remember(anchor_text(event->data.scalar.anchor), node, first_node);
        return node;
      }
      case YAML_SEQUENCE_START_EVENT: {
        const DepthGuard guard(depth_);
        if (depth_ > kMaxDepth) return tl::unexpected(Error("recursion limit exceeded", node.mark));
        node.kind = Node::Kind::kSequence;
        const std::string anchor = anchor_text(event->data.sequence_start.anchor);
        for (;;) {
          auto item = parser_.next();
          if (!item) return tl::unexpected(item.error());
          if ((*item)->type == YAML_SEQUENCE_END_EVENT) break;
          auto child = build(*item);
          if (!child) return child;
          node.items.push_back(std::move(*child));
        }
        remember(anchor, node, first_node);
        return node;
      }
      case YAML_MAPPING_START_EVENT: {
        const DepthGuard guard(depth_);
        if (depth_ > kMaxDepth) return tl::unexpected(Error("recursion limit exceeded", node.mark));
        node.kind = Node::Kind::kMapping;
        const std::string anchor = anchor_text(event->data.mapping_start.anchor);
        for (;;) {
          auto key_event = parser_.next();
          if (!key_event) return tl::unexpected(key_event.error());
          if ((*key_event)->type == YAML_MAPPING_END_EVENT) break;
          auto key = build(*key_event);
          if (!key) return key;
          auto value_event = parser_.next();
          if (!value_event) return tl::unexpected(value_event.error());
          auto value = build(*value_event);
          if (!value) return value;
          node.entries.emplace_back(std::move(*key), std::move(*value));
        }
        remember(anchor, node, first_node);
        return node;
      }
      default: return tl::unexpected(Error("unexpected YAML event", node.mark));
    }
  }

 private:
  struct Anchored {
    Node node;
    size_t size;  // nodes in the subtree, the node itself included
  };

  // Counts one level of nesting for the lifetime of a collection's build.
  class DepthGuard {
   public:
    explicit DepthGuard(size_t& depth) : depth_(depth) { ++depth_; }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    size_t& depth_;
  };

  static std::string anchor_text(const yaml_char_t* anchor) {
    return anchor == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(anchor));
  }
  // Keeps `node`, whose build began when the count stood at `first_node`, under its anchor.
  void remember(const std::string& anchor, const Node& node, size_t first_node) {
    if (!anchor.empty()) anchors_[anchor] = Anchored{node, nodes_ - first_node};
  }

  EventParser& parser_;
  std::map<std::string, Anchored> anchors_;
  size_t depth_ = 0;          // collections being built
  size_t nodes_ = 0;          // nodes in the tree so far, alias copies included
  size_t aliased_nodes_ = 0;  // of those, the nodes that alias copies added
};

// Parses an integer the way YAML writes them: optional sign, then decimal digits or a
// 0x / 0o / 0b prefixed number. Returns false when the text is no integer at all.
bool parse_integer(std::string_view text, bool& negative, unsigned __int128& magnitude) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  unsigned __int128 value = 0;
  // Underscores only separate digits: "_", "+_" and "0x_" hold no number at all.
  bool has_digit = false;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else if (c == '_')
      continue;
    else
      return false;
    if (digit >= base) return false;
    has_digit = true;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    if (value > (static_cast<unsigned __int128>(1) << 100)) value = static_cast<unsigned __int128>(1) << 100;
  }
  if (!has_digit) return false;
  magnitude = value;
  return true;
}

bool looks_like_bool(std::string_view text, bool& value) {
  if (text == "true" || text == "True" || text == "TRUE") {
    value = true;
    return true;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    value = false;
    return true;
  }
  return false;
}

Result<uint64_t> read_unsigned(const Node& node, uint64_t max, std::string_view type_name) {
  if (node.kind != Node::Kind::kScalar || !node.plain) return tl::unexpected(invalid_type(node, type_name));
  bool negative = false;
  unsigned __int128 magnitude = 0;
  if (!parse_integer(node.scalar, negative, magnitude)) {
    return tl::unexpected(invalid_type(node, type_name));
  }
  if ((negative && magnitude != 0) || magnitude > max) {
    return tl::unexpected(
        Error(fmt::format("invalid value: integer `{}`, expected {}", node.scalar, type_name), node.mark));
  }
  return static_cast<uint64_t>(magnitude);
}

}  // namespace

std::string Error::message() const { return fmt::format("{} at line {} column {}", what_, mark_.line, mark_.column); }

Result<Node> parse_document(std::string_view text) {
  EventParser parser(text);
  auto event = parser.next();  // stream start
  if (!event) return tl::unexpected(event.error());
  event = parser.next();
  if (!event) return tl::unexpected(event.error());
  if ((*event)->type == YAML_STREAM_END_EVENT) {
    return tl::unexpected(Error("EOF while parsing a value", mark_of((*event)->start_mark)));
  }
  // document start
  event = parser.next();
  if (!event) return tl::unexpected(event.error());
  TreeBuilder builder(parser);
  auto root = builder.build(*event);
  if (!root) return root;
  event = parser.next();  // document end
  if (!event) return tl::unexpected(event.error());
  event = parser.next();
  if (!event) return tl::unexpected(event.error());
  if ((*event)->type != YAML_STREAM_END_EVENT) {
    return tl::unexpected(Error("deserializing from YAML containing more than one document is not supported",
                                mark_of((*event)->start_mark)));
  }
  return root;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull: return "unit value";
    case Node::Kind::kSequence: return "sequence";
    case Node::Kind::kMapping: return "map";
    case Node::Kind::kScalar: break;
  }
  if (node.plain) {
    bool negative = false;
    unsigned __int128 magnitude = 0;
    bool flag = false;
    if (parse_integer(node.scalar, negative, magnitude)) return fmt::format("integer `{}`", node.scalar);
    if (looks_like_bool(node.scalar, flag)) return fmt::format("boolean `{}`", node.scalar);
  }
  return fmt::format("string \"{}\"", node.scalar);
}

Error invalid_type(const Node& node, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(node), expected), node.mark);
}

Result<void> refuse_duplicate_keys(const Node& node) {
  switch (node.kind) {
    case Node::Kind::kNull:
    case Node::Kind::kScalar: return {};
    case Node::Kind::kSequence:
      for (const Node& item : node.items) {
        if (auto checked = refuse_duplicate_keys(item); !checked) return checked;
      }
      return {};
    case Node::Kind::kMapping: break;
  }
  std::unordered_set<std::string_view> keys;
  for (const auto& [key, value] : node.entries) {
    if (key.kind == Node::Kind::kScalar && !keys.insert(key.scalar).second) {
      return tl::unexpected(Error(fmt::format("duplicate field `{}`", key.scalar), key.mark));
    }
    if (auto checked = refuse_duplicate_keys(key); !checked) return checked;
    if (auto checked = refuse_duplicate_keys(value); !checked) return checked;
  }
  return {};
}

Result<uint64_t> read_u64(const Node& node) { return read_unsigned(node, UINT64_MAX, "u64"); }

Result<uint32_t> read_u32(const Node& node) {
  auto value = read_unsigned(node, UINT32_MAX, "u32");
  if (!value) return tl::unexpected(value.error());
  return static_cast<uint32_t>(*value);
}

Result<bool> read_bool(const Node& node) {
  bool value = false;
  if (node.kind == Node::Kind::kScalar && node.plain && looks_like_bool(node.scalar, value)) return value;
  return tl::unexpected(invalid_type(node, "a boolean"));
}

Result<std::string> read_string(const Node& node) {
  if (node.kind != Node::Kind::kScalar) return tl::unexpected(invalid_type(node, "a string"));
  return node.scalar;
}

Result<std::vector<std::string>> read_string_list(const Node& node) {
  if (node.kind != Node::Kind::kSequence) return tl::unexpected(invalid_type(node, "a sequence"));
  std::vector<std::string> out;
  for (const Node& item : node.items) {
    auto text = read_string(item);
    if (!text) return tl::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace support::yaml
