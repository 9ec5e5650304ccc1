// How a CSV text is cut into records and fields.
//
// Fixed for every dialect:
//  - the quote character is '"'; a field is quoted only when its first character is the quote
//    character, and a quote character anywhere else in an unquoted field is ordinary text;
//  - any of CR, LF and CR LF ends a record (also inside a quoted field each of them counts as one
//    line for line numbers, but stays part of the field text);
//  - empty lines give no record;
//  - a UTF-8 byte-order mark at the very start of the input is skipped;
//  - no trimming: field text is passed on as read.
//
// Inside a quoted field, checked in this order: the quote character (closes the field, or with
// double_quote stands for one quote when doubled), the escape character (dropped; the next
// character is taken literally, whatever it is). Text between a closing quote and the next
// delimiter or record end is appended to the field as it stands, quote characters included:
// `"ab"cd,` gives the quoted field abcd. A quoted field still open at the end of the input is an
// error, never a truncated value.
#pragma once

#include <optional>

namespace csv {

struct Dialect {
  static constexpr char quote = '"';

  // Field separator. REQUIRES: ASCII, neither CR, LF nor the quote character.
  char delimiter = ',';
  // Whether two quote characters inside a quoted field stand for one.
  bool double_quote = true;
  // Inside a quoted field: dropped, and makes the next character literal. Outside quotes an
  // ordinary character. REQUIRES: ASCII.
  std::optional<char> escape;
  // A record whose first character is this one is skipped up to the end of its line (only the
  // line: the comment cannot open a quoted field). REQUIRES: ASCII.
  std::optional<char> comment;
  // The first record is a header row: read_record never returns it (see Reader::header).
  bool has_header = true;
  // false: every record must have as many fields as the first record (the header row when there
  // is one), else the record is an error; true: any count.
  bool flexible = false;

  // Comma, doubled quotes, no escape, no comment, a header row, equal field counts.
  static Dialect validation() { return Dialect{}; }

  // A dialect built from the loader's settings: delimiter, double_quote, escape and comment as
  // configured, and by default a header row and any field count.
  static Dialect from_settings(char delimiter, bool double_quote, std::optional<char> escape,
                               std::optional<char> comment, bool flexible = true, bool has_header = true) {
    Dialect d;
    d.delimiter = delimiter;
    d.double_quote = double_quote;
    d.escape = escape;
    d.comment = comment;
    d.flexible = flexible;
    d.has_header = has_header;
    return d;
  }
};

}  // namespace csv
