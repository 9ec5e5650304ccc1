// Reading YAML configuration documents into records.
//
// A record is a mapping whose entries are visited in document order, so that the first fault
// reported is the first one in the text: a key given twice fails where it appears the second
// time, a value of the wrong kind where the value stands, a required key that never appeared
// at the mapping itself once all entries are seen. Keys a record does not know are passed
// over with a warning naming the closest known key (logged under scree::config), or refused
// where the record says so. Every report is a support::yaml::Error and
// carries its line and column.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "support/yaml/yaml.h"

namespace support::yaml {

// One key of a record and what to do with its value (which may be a YAML null: readers of
// optional values take that for an absent key).
struct Field {
  std::string_view key;
  bool required = false;
  std::function<Result<void>(const Node& value)> read;
};

// A field whose value `reader` turns into the value of `target`.
template <class T, class Reader>
Field into(std::string_view key, bool required, T& target, Reader reader) {
  return Field{key, required, [&target, reader](const Node& value) -> Result<void> {
                 auto read = reader(value);
                 if (!read) return tl::unexpected(read.error());
                 target = std::move(*read);
                 return {};
               }};
}

// An optional field: absent, or written as YAML null, leaves `target` empty.
template <class T, class Reader>
Field into_optional(std::string_view key, std::optional<T>& target, Reader reader) {
  return Field{key, false, [&target, reader](const Node& value) -> Result<void> {
                 if (value.kind == Node::Kind::kNull) {
                   target.reset();
                   return {};
                 }
                 auto read = reader(value);
                 if (!read) return tl::unexpected(read.error());
                 target = std::move(*read);
                 return {};
               }};
}

enum class UnknownKeys { kIgnore, kDeny };

// Visits the mapping `node` as the record named `expected` ("struct GeneralConfig").
Result<void> read_record(const Node& node, std::string_view expected, std::initializer_list<Field> fields,
                         UnknownKeys unknown = UnknownKeys::kIgnore);

// A one-character string holding an ASCII character. A string of another length is an invalid
// value; one non-ASCII character is "Only ASCII characters are allowed".
Result<char> read_ascii_char(const Node& node);

// An unsigned 64-bit integer other than 0.
Result<uint64_t> read_nonzero_u64(const Node& node);

// A whole file read as UTF-8 text; what failed tells opening apart from reading.
struct FileFailure {
  enum class Stage { kOpen, kRead };
  Stage stage;
  support::ErrorPtr error;  // the system error, or a text error for bytes that are not UTF-8
};
tl::expected<std::string, FileFailure> read_text_file(const std::string& path);

}  // namespace support::yaml
