// One CSV record: its field texts, whether each field was quoted, and the line it starts on.
//
// Storage is three reused buffers, so that a record that is cleared and refilled (by the reader,
// or by assign_from in a pooled chunk slot) allocates nothing once it has grown to the size of
// the records it holds:
//
//   bytes_   a,b,"c d"  ->  "abc d"     every field's text back to back, unescaped
//   ends_                   {1, 2, 5}   end offset of each field in bytes_
//   quoted_                 {0, 0, 1}   whether the field began with the quote character
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

class Reader;

class Record {
 public:
  Record() = default;

  // Number of fields.
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  // The text of field i (counting from 0), valid until the record is changed. REQUIRES: i < size().
  std::string_view field(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  std::string_view operator[](size_t i) const { return field(i); }

  // Whether field i was enclosed in quote characters. REQUIRES: i < size().
  bool quoted(size_t i) const { return quoted_[i] != 0; }

  // The line on which the record starts, counting from 1 (0 for a record not from a reader).
  uint64_t line() const { return line_; }
  void set_line(uint64_t line) { line_ = line; }

  // Removes all fields; keeps the storage.
  void clear() {
    bytes_.clear();
    ends_.clear();
    quoted_.clear();
    line_ = 0;
  }

  // Appends a field.
  void push_field(std::string_view text, bool quoted) {
    bytes_.append(text);
    ends_.push_back(bytes_.size());
    quoted_.push_back(quoted ? 1 : 0);
  }

  // Makes this record equal to other, reusing this record's storage where it is large enough.
  void assign_from(const Record& other) {
    bytes_.assign(other.bytes_);
    ends_.assign(other.ends_.begin(), other.ends_.end());
    quoted_.assign(other.quoted_.begin(), other.quoted_.end());
    line_ = other.line_;
  }

  // Diagnostic rendering: the field texts, each in double quotes with quotes, backslashes and
  // control characters escaped, in one bracketed list: ["a", "b \"c\""]. An empty record is [].
  std::string to_string() const;

  // Field texts, quoted flags and line all equal.
  bool operator==(const Record& other) const = default;

 private:
  friend class Reader;

  std::string bytes_;
  std::vector<size_t> ends_;
  std::vector<uint8_t> quoted_;
  uint64_t line_ = 0;
};

}  // namespace csv
