/*
 * Renders arbitrary bytes for messages. utf8_sequence_length is the one UTF-8 check that
 * valid_utf8, lossy_utf8 and character_prefix all step with, so they agree on what counts as one
 * character. quote repairs the text with lossy_utf8 first and then escapes it byte by byte.
 * shown_value and quote_value cut at character_prefix before quoting, so an escape never straddles
 * the cut and only the shown bytes are copied.
 */
#include "support/errors/quote.h"

#include <algorithm>

#include <fmt/format.h>

namespace support {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
size_t utf8_sequence_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t length;
  // For some lead bytes the second byte's range is narrower, which refuses overlong forms and code
  // points above U+10FFFF; E0 80 80 fails because 0x80 is below 0xA0.
  unsigned char min2 = 0x80, max2 = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) min2 = 0xA0;
    if (b0 == 0xED) max2 = 0x9F;  // UTF-16 surrogates are not characters
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) min2 = 0x90;
    if (b0 == 0xF4) max2 = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so a lone trailing C3 gives 0.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < min2 || byte(i + 1) > max2) return 0;
  for (size_t k = 2; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// The length of the longest prefix of `value` of at most `limit` bytes that ends between
// characters: a valid UTF-8 sequence is never split (an invalid byte counts as one character).
size_t character_prefix(std::string_view value, size_t limit) {
  size_t end = 0;
  while (end < value.size()) {
    // An invalid byte advances by one, so the loop always moves on. With 255 'a' then C3 A9 and a
    // limit of 256: at end 255, n is 2 and 257 exceeds 256, so the prefix is 255 bytes.
    const size_t n = std::max<size_t>(utf8_sequence_length(value, end), 1);
    if (end + n > limit) break;
    end += n;
  }
  return end;
}

std::string cut_note(size_t whole) { return fmt::format("\u2026 ({} bytes)", whole); }

}  // namespace

bool valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string shown_value(std::string_view value) {
  if (value.size() <= kShownValueBytes) return std::string(value);
  return std::string(value.substr(0, character_prefix(value, kShownValueBytes))) + cut_note(value.size());
}

std::string quote_value(std::string_view value) {
  if (value.size() <= kShownValueBytes) return quote(value);
  return quote(value.substr(0, character_prefix(value, kShownValueBytes))) + cut_note(value.size());
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      // U+FFFD in UTF-8. Each invalid byte is replaced on its own, and the scan resumes at the
      // next byte.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out = "\"";
  for (const char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace support
