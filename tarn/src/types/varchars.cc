#include "tarn/src/types/varchars.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace tarn::types::varchars {

std::string Error::message() const {
  return fmt::format("Too many chars. Maximal: {}. Detected: {}.", maximal_, detected_);
}

namespace {

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Continuation bytes in one 8-byte word: a byte 10xxxxxx has bit 7 set and bit 6 clear, so
// bit 7 of (w & ~(w << 1)) marks exactly those bytes. The shift moves bit 6 of each byte onto
// its bit 7; bits crossing from a neighbour land on bit 0 and are masked away.
inline unsigned continuation_bytes(uint64_t word) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  return static_cast<unsigned>(std::popcount(word & ~(word << 1) & kHighBits));
}

}  // namespace

size_t count_chars_bytewise(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += !is_continuation(static_cast<unsigned char>(c));
  return count;
}

size_t count_chars(std::string_view text) {
  if (text.size() < 32) return count_chars_bytewise(text);
  const char* p = text.data();
  const char* end = p + text.size();
  size_t continuations = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    continuations += continuation_bytes(word);
  }
  for (; p != end; ++p) continuations += is_continuation(static_cast<unsigned char>(*p));
  return text.size() - continuations;
}

}  // namespace tarn::types::varchars
