// One CSV record: its field texts, whether each field was quoted, and the line it starts on.
//
// Storage is two reused buffers, so that a record that is cleared and refilled (by the reader,
// or by assign_from in a pooled chunk slot) allocates nothing once it has grown to the size of
// the records it holds:
//
//   bytes_   a,b,"c d"  ->  "a,bc d"    the field texts in order, unescaped; a reader copies a
//                                       run of unquoted fields in one piece, delimiters and all
//   fields_                 {[0,1) 0, [2,3) 0, [3,6) 1}   each field's span in bytes_ and
//                                                          whether it was quoted
//
// Only the spans say where a field is: the bytes between them belong to no field.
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
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

  // The text of field i (counting from 0), valid until the record is changed. REQUIRES: i < size().
  std::string_view field(size_t i) const {
    const Field& f = fields_[i];
    return std::string_view(bytes_.data() + f.begin, f.end - f.begin);
  }
  std::string_view operator[](size_t i) const { return field(i); }

  // Whether field i was enclosed in quote characters. REQUIRES: i < size().
  bool quoted(size_t i) const { return fields_[i].quoted; }

  // The line on which the record starts, counting from 1 (0 for a record not from a reader).
  uint64_t line() const { return line_; }
  void set_line(uint64_t line) { line_ = line; }

  // Bytes of field text the record holds.
  size_t text_size() const { return bytes_.size(); }

  // Removes all fields; keeps the storage.
  void clear() {
    bytes_.clear();
    fields_.clear();
    line_ = 0;
  }

  // Appends a field.
  void push_field(std::string_view text, bool quoted) {
    const size_t begin = bytes_.size();
    bytes_.append(text);
    fields_.push_back({begin, bytes_.size(), quoted});
  }

  // Bytes of heap storage the record holds on to, used or not (0 for a fresh record: text that
  // fits the string's own inline buffer takes none).
  size_t storage_bytes() const {
    const size_t text = bytes_.capacity() > std::string().capacity() ? bytes_.capacity() : 0;
    return text + fields_.capacity() * sizeof(Field);
  }

  // Removes all fields and gives the storage back to the allocator.
  void release_storage() {
    std::string().swap(bytes_);
    std::vector<Field>().swap(fields_);
    line_ = 0;
  }

  // Makes this record equal to other, reusing this record's storage where it is large enough.
  void assign_from(const Record& other) {
    bytes_.assign(other.bytes_);
    fields_.assign(other.fields_.begin(), other.fields_.end());
    line_ = other.line_;
  }

  // Diagnostic rendering: the field texts, each in double quotes with quotes, backslashes and
  // control characters escaped, in one bracketed list: ["a", "b \"c\""]. An empty record is [].
  std::string to_string() const;

  // Field texts, quoted flags and line all equal (however the texts are laid out in storage).
  bool operator==(const Record& other) const;

 private:
  friend class Reader;

  struct Field {
    size_t begin;  // span of the text in bytes_
    size_t end;
    bool quoted;
  };

  std::string bytes_;
  std::vector<Field> fields_;
  uint64_t line_ = 0;
};

}  // namespace csv
