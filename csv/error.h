// Errors of the CSV reader.
//
// Two families:
//  - record faults (wrong field count, invalid UTF-8): the offending record has been read and
//    skipped whole, and the next read_record call goes on with the record after it;
//  - input failures (the file cannot be opened or read, a quoted field still open at the end of
//    the input): nothing more can be read, and every later read_record call returns the same
//    error again. A loop that counts faults must stop at these (see resumable()).
//
// Messages are complete on their own (an operating-system failure carries the system's text in
// the message), so that a caller may show message() alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/errors/error.h"

namespace csv {

class Error : public support::ErrorBase {
 public:
  enum class Kind {
    kOpen,               // the path cannot be opened
    kRead,               // the input cannot be read
    kInvalidUtf8,        // a field is not valid UTF-8
    kUnequalLengths,     // a record has another field count than the first record
    kUnterminatedQuote,  // a quoted field is still open at the end of the input
  };

  // "Cannot open CSV file \"<path>\": <system text>"
  static Error open(std::string path, int system_code) {
    Error e(Kind::kOpen);
    e.path_ = std::move(path);
    e.system_code_ = system_code;
    return e;
  }
  // "Cannot read CSV input after line <line>: <system text>"
  static Error read(uint64_t line, int system_code) {
    Error e(Kind::kRead);
    e.line_ = line;
    e.system_code_ = system_code;
    return e;
  }
  // "Invalid UTF-8 in field <field> of the record on line <line>"
  static Error invalid_utf8(uint64_t line, size_t field) {
    Error e(Kind::kInvalidUtf8);
    e.line_ = line;
    e.field_ = field;
    return e;
  }
  // "Record on line <line> has <found> fields, but the first record has <expected>"
  static Error unequal_lengths(uint64_t line, size_t expected, size_t found) {
    Error e(Kind::kUnequalLengths);
    e.line_ = line;
    e.expected_ = expected;
    e.found_ = found;
    return e;
  }
  // "Quoted field <field> of the record on line <line> is not closed at the end of the input"
  static Error unterminated_quote(uint64_t line, size_t field) {
    Error e(Kind::kUnterminatedQuote);
    e.line_ = line;
    e.field_ = field;
    return e;
  }

  Kind kind() const { return kind_; }
  // The line on which the faulty record starts (counting from 1); for kRead the last line begun
  // before the failure; 0 for kOpen.
  uint64_t line() const { return line_; }
  // The field's position in its record, counting from 1 (kInvalidUtf8, kUnterminatedQuote).
  size_t field() const { return field_; }
  // Field count of the first record and of the faulty one (kUnequalLengths).
  size_t expected() const { return expected_; }
  size_t found() const { return found_; }
  // errno of kOpen and kRead.
  int system_code() const { return system_code_; }
  std::optional<int> os_code() const override {
    if (kind_ == Kind::kOpen || kind_ == Kind::kRead) return system_code_;
    return std::nullopt;
  }
  // The path of kOpen.
  const std::string& path() const { return path_; }

  // True for record faults, after which reading goes on with the next record; false for input
  // failures, after which the reader returns this error for good.
  bool resumable() const { return kind_ == Kind::kInvalidUtf8 || kind_ == Kind::kUnequalLengths; }

  std::string message() const override;

 private:
  explicit Error(Kind kind) : kind_(kind) {}

  Kind kind_;
  uint64_t line_ = 0;
  size_t field_ = 0;
  size_t expected_ = 0;
  size_t found_ = 0;
  int system_code_ = 0;
  std::string path_;
};

}  // namespace csv
