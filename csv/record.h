// One CSV record: its field texts, whether each field was quoted, and the line it starts on.
//
// Storage is two reused buffers, so that a record that is cleared and refilled (by the reader,
// or by assign_from) allocates nothing once it has grown to the size of the records it holds:
//
//   bytes_   a,b,"c d"  ->  "a,bc d"    the field texts in order, unescaped; a reader copies a
//                                       run of unquoted fields in one piece, delimiters and all
//   fields_                 {[0,1) 0, [2,3) 0, [3,6) 1}   each field's span in bytes_ and
//                                                          whether it was quoted
//
// Only the spans say where a field is: the bytes between them belong to no field.
//
// A Record can also hold a run of records one after the other (Reader::append_record): the
// fields of all of them in order, in one pair of buffers, which is cheaper to fill and to hand
// to another thread than a Record each. RecordView shows one record of such a run, or a whole
// Record, through the same accessors. A run may keep a record of unquoted fields as its text
// alone (drop_fields_from): its fields are the pieces between the delimiters, since an unquoted
// field never holds one, and RecordView::of_unquoted cuts them again where they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

class Reader;
class RecordView;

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

  // Bytes of text the record holds: its fields' and, between unquoted fields read as one run,
  // their delimiters.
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

  // Makes room for `text` bytes of text and `fields` fields in all.
  void reserve(size_t text, size_t fields) {
    bytes_.reserve(text);
    fields_.reserve(fields);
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

  // The record of `count` fields from field `first` on, in a Record that holds a run of
  // records, with its line. REQUIRES: first + count <= size().
  RecordView view(size_t first, size_t count, uint64_t line) const;

  // Diagnostic rendering: the field texts, each in double quotes with quotes, backslashes and
  // control characters escaped, in one bracketed list: ["a", "b \"c\""]. An empty record is [].
  std::string to_string() const;

  // Field texts, quoted flags and line all equal (however the texts are laid out in storage).
  bool operator==(const Record& other) const;

  // Whether every field from field `first` on was unquoted. REQUIRES: first <= size().
  bool unquoted_from(size_t first) const {
    for (size_t i = first; i < fields_.size(); ++i) {
      if (fields_[i].quoted) return false;
    }
    return true;
  }
  // Removes the fields from field `first` on, keeping their text (see the file comment).
  // REQUIRES: first <= size().
  void drop_fields_from(size_t first) { fields_.resize(first); }
  // The text bytes [begin, end). REQUIRES: begin <= end <= text_size().
  std::string_view text(size_t begin, size_t end) const { return std::string_view(bytes_).substr(begin, end - begin); }

  // A field's span in the text and whether it was quoted. 16 bytes rather than 24: a run of
  // records is mostly its field spans, and it is handed to another thread line by line.
  struct Field {
    Field() = default;
    Field(size_t first, size_t past, bool was_quoted) : begin(first), quoted(was_quoted), end(past) {}
    uint64_t begin : 63;
    uint64_t quoted : 1;
    uint64_t end;
  };
  static_assert(sizeof(Field) == 16);

 private:
  friend class Reader;
  friend class RecordView;

  std::string bytes_;
  std::vector<Field> fields_;
  uint64_t line_ = 0;
};

// One record's fields, in the storage of a Record; valid while that Record is unchanged.
class RecordView {
 public:
  // A record of no fields.
  RecordView() = default;
  // The whole of `record`.
  RecordView(const Record& record)  // NOLINT(google-explicit-constructor): a Record is a record
      : fields_(record.fields_.data()),
        bytes_(record.bytes_.data()),
        size_(record.fields_.size()),
        line_(record.line_) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size().
  std::string_view field(size_t i) const {
    const Record::Field& f = fields_[i];
    return std::string_view(bytes_ + f.begin, f.end - f.begin);
  }
  std::string_view operator[](size_t i) const { return field(i); }
  bool quoted(size_t i) const { return fields_[i].quoted; }
  uint64_t line() const { return line_; }

  // The record whose unquoted fields, separated by `delimiter`, make up `text`, with its line;
  // `spans` receives the fields' spans and must outlive the view.
  static RecordView of_unquoted(std::string_view text, char delimiter, uint64_t line,
                                std::vector<Record::Field>& spans) {
    spans.clear();
    size_t begin = 0;
    for (;;) {
      const void* hit = std::memchr(text.data() + begin, delimiter, text.size() - begin);
      const size_t end =
          hit == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
      spans.emplace_back(begin, end, false);
      if (hit == nullptr) break;
      begin = end + 1;
    }
    return RecordView(spans.data(), text.data(), spans.size(), line);
  }

 private:
  friend class Record;
  friend class Reader;
  RecordView(const Record::Field* fields, const char* bytes, size_t size, uint64_t line)
      : fields_(fields), bytes_(bytes), size_(size), line_(line) {}

  const Record::Field* fields_ = nullptr;
  const char* bytes_ = nullptr;
  size_t size_ = 0;
  uint64_t line_ = 0;
};

inline RecordView Record::view(size_t first, size_t count, uint64_t line) const {
  return RecordView(fields_.data() + first, bytes_.data(), count, line);
}

}  // namespace csv
