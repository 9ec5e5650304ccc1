// Quoted, escaped rendering of texts and paths in messages: the text in double quotes with
// quotes, backslashes and control characters written as backslash sequences, so that a log
// line shows exactly which bytes a name holds. Bytes that are not valid UTF-8 are shown as
// the replacement character.
#pragma once

#include <string>
#include <string_view>

namespace support {

// "a\"b\\c\n" for the text a"b\c and a line feed.
std::string quote(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace support
