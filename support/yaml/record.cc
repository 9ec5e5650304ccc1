/*
 * Helpers for reading a YAML node into a configuration record. read_record walks a mapping's
 * entries once. It matches each scalar key exactly against the given Fields, calls that field's
 * read on the value and marks the field seen. Afterwards, any required field not seen is an error
 * at the mapping's mark. Unknown keys are either an error listing every known key or, under
 * kIgnore, a warning naming the closest known key. The other functions read single scalars with
 * added checks and load a file as text, refusing invalid UTF-8.
 */
#include "support/yaml/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "support/errors/quote.h"
#include "support/log/log.h"

namespace support::yaml {
namespace {

Error invalid_value(const Node& node, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(node), expected), node.mark);
}

// Number of code points of a valid UTF-8 text.
size_t code_points(std::string_view text) {
  size_t count = 0;
  // Counts the bytes that are not continuation bytes (10xxxxxx), so C3 A9 counts as 1.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The known key nearest to `key` by edit distance (insertions, deletions, substitutions, each
// counting one); the first of equals. Empty when there are none.
std::string_view closest_key(std::string_view key, std::initializer_list<Field> fields) {
  std::string_view best;
  size_t best_distance = 0;
  // A single row of the edit-distance table, reused for each candidate; row[i] is the distance
  // from key's first i bytes to the candidate's first j bytes.
  std::vector<size_t> row(key.size() + 1);
  for (const Field& candidate : fields) {
    const std::string_view other = candidate.key;
    for (size_t i = 0; i <= key.size(); ++i) row[i] = i;
    for (size_t j = 1; j <= other.size(); ++j) {
      size_t diagonal = row[0];
      row[0] = j;
      for (size_t i = 1; i <= key.size(); ++i) {
        const size_t above = row[i];
        // Takes the cheapest of deletion, insertion or substitution; diagonal holds the previous
        // row's row[i-1] before it was overwritten. For "delimter" against "delimiter" the result
        // is 1.
        row[i] = std::min({row[i] + 1, row[i - 1] + 1, diagonal + (key[i - 1] == other[j - 1] ? 0 : 1)});
        diagonal = above;
      }
    }
    // The strict < keeps the first of equal distances. With no fields, best stays empty.
    if (best.empty() || row[key.size()] < best_distance) {
      best = other;
      best_distance = row[key.size()];
    }
  }
  return best;
}

// An unknown key stays ignored (an older or newer release may know it), but a misspelt one
// would otherwise leave its setting at the default without a word.
void warn_unknown(const Node& key, std::initializer_list<Field> fields) {
  const std::string_view closest = closest_key(key.scalar, fields);
  if (closest.empty()) {
    support::log::warn("scree::config", "Unknown key {} at line {} column {} is ignored", support::quote(key.scalar),
                       key.mark.line, key.mark.column);
    return;
  }
  support::log::warn("scree::config", "Unknown key {} at line {} column {} is ignored; the closest known key is {}",
                     support::quote(key.scalar), key.mark.line, key.mark.column, support::quote(closest));
}

}  // namespace

Result<void> read_record(const Node& node, std::string_view expected, std::initializer_list<Field> fields,
                         UnknownKeys unknown) {
  if (node.kind != Node::Kind::kMapping) return tl::unexpected(support::yaml::invalid_type(node, expected));
  std::vector<bool> seen(fields.size(), false);
  // Every key counts, also one the record does not know: a key given twice means one of its
  // values is silently lost, whichever the reader would keep.
  std::unordered_set<std::string_view> keys;
  for (const auto& [key, value] : node.entries) {
    // A scalar key given twice is refused even when the record does not know it. Non-scalar keys
    // are not checked for duplicates.
    if (key.kind == Node::Kind::kScalar && !keys.insert(key.scalar).second) {
      return tl::unexpected(Error(fmt::format("duplicate field `{}`", key.scalar), key.mark));
    }
    const Field* field = nullptr;
    size_t index = 0;
    if (key.kind == Node::Kind::kScalar) {
      for (const Field& candidate : fields) {
        if (candidate.key == key.scalar) {
          field = &candidate;
          break;
        }
        ++index;
      }
    }
    if (field == nullptr) {
      if (unknown == UnknownKeys::kIgnore) {
        // Passed over, but not unread: its mappings are held to the same rule.
        if (auto checked = support::yaml::refuse_duplicate_keys(value); !checked) return checked;
        if (key.kind == Node::Kind::kScalar) warn_unknown(key, fields);
        continue;
      }
      std::string known;
      size_t i = 0;
      for (const Field& candidate : fields) {
        // Joins the keys as `a`, `b` or `c`; a single field gives just `a`.
        if (i > 0) known += (i + 1 == fields.size()) ? " or " : ", ";
        known += fmt::format("`{}`", candidate.key);
        ++i;
      }
      return tl::unexpected(Error(fmt::format("unknown field `{}`, expected {}", key.scalar, known), key.mark));
    }
    seen[index] = true;
    // The first failing field read ends the whole record, and later entries are not read.
    if (auto read = field->read(value); !read) return read;
  }
  size_t index = 0;
  for (const Field& field : fields) {
    if (field.required && !seen[index]) {
      return tl::unexpected(Error(fmt::format("missing field `{}`", field.key), node.mark));
    }
    ++index;
  }
  return {};
}

Result<char> read_ascii_char(const Node& node) {
  if (node.kind != Node::Kind::kScalar) return tl::unexpected(support::yaml::invalid_type(node, "a character"));
  // Requires exactly one code point, so an empty scalar or "ab" is an invalid value, which also
  // keeps front() below in range. "é" passes here and is refused by the ASCII check.
  if (code_points(node.scalar) != 1) return tl::unexpected(invalid_value(node, "a character"));
  if (static_cast<unsigned char>(node.scalar.front()) >= 0x80) {
    return tl::unexpected(Error("Only ASCII characters are allowed", node.mark));
  }
  return node.scalar.front();
}

Result<uint64_t> read_nonzero_u64(const Node& node) {
  auto value = support::yaml::read_u64(node);
  // A read_u64 error is returned unchanged; only a successfully read zero becomes an error.
  if (value && *value == 0) return tl::unexpected(invalid_value(node, "a nonzero u64"));
  return value;
}

tl::expected<std::string, FileFailure> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(FileFailure{FileFailure::Stage::kOpen, support::share(support::SystemError::last())});
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, which may change it.
      const auto error = support::SystemError::last();
      ::close(fd);
      return tl::unexpected(FileFailure{FileFailure::Stage::kRead, support::share(error)});
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  // Valid UTF-8 is exactly the text that lossy_utf8 leaves unchanged. Any invalid byte fails the
  // whole file as a read-stage error.
  if (support::lossy_utf8(text) != text) {
    return tl::unexpected(FileFailure{FileFailure::Stage::kRead,
                                      support::share(support::TextError("stream did not contain valid UTF-8"))});
  }
  return text;
}

}  // namespace support::yaml
