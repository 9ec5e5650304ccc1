// Quoted, escaped rendering of texts and paths in messages: the text in double quotes with
// quotes, backslashes and control characters written as backslash sequences, so that a log
// line shows exactly which bytes a name holds. Bytes that are not valid UTF-8 are shown as
// the replacement character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// "a\"b\\c\n" for the text a"b\c and a line feed.
std::string quote(std::string_view text);

// The most bytes of a value (a field, a record, a header row) a message shows: one bad value
// costs a few hundred bytes of log, whatever its size.
inline constexpr size_t kShownValueBytes = 256;

// `value` as a message shows it: whole when it has at most kShownValueBytes bytes, else its
// first kShownValueBytes bytes, shortened to the last whole UTF-8 character, followed by
// "… (N bytes)" with N the whole value's length. Only the bytes shown are copied.
std::string shown_value(std::string_view value);

// quote() of a value that may be of any size: quote(value) up to kShownValueBytes bytes, else
// the quoted shown part followed by "… (N bytes)". The cut falls between characters, never
// inside an escape.
std::string quote_value(std::string_view value);

// Whether `bytes` is valid UTF-8.
bool valid_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace support
