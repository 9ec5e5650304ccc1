// Eight text bytes at a time: which are ASCII digits, and the value of a run of them.
//
// The hot number shapes of metrics files ("664.605751", the fraction of "10:00:00.509651") are
// short runs of digits. Reading them a byte at a time is a chain of dependent multiplications;
// a word of eight bytes answers "how many digits" with one mask and gives their value with
// three multiplications. No arithmetic here carries from one byte into the next, so a byte
// that is not a digit never changes what is found for the others.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarn::types::digit_words {

inline constexpr uint64_t kEachByte = 0x0101010101010101;

// The eight bytes at p, the first in the lowest byte (x86 and every target we build for is
// little-endian).
inline uint64_t load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The high bit of every byte of `word` that is not an ASCII digit.
inline uint64_t non_digits(uint64_t word) {
  const uint64_t x = word ^ (kEachByte * '0');  // digits become 0..9
  // Seven low bits of 10 and above reach the high bit; x's own high bit catches the rest.
  const uint64_t y = (x & (kEachByte * 0x7F)) + kEachByte * (0x80 - 10);
  return (x | y) & (kEachByte * 0x80);
}

// How many of the first bytes of `word` are digits (8 when all are).
inline unsigned leading_digits(uint64_t word) {
  const uint64_t mask = non_digits(word);
  return mask == 0 ? 8 : static_cast<unsigned>(__builtin_ctzll(mask)) / 8;
}

// The value of digits 0..9, one a byte, the most significant in the lowest byte: eight of them,
// or fewer in the top bytes with zeros below.
inline uint64_t value_of_digits(uint64_t d) {
  d = (d * (10 * 256 + 1)) >> 8;                                                // pairs, in 16-bit lanes
  d = ((d & 0x00FF00FF00FF00FF) * (100 * 65536 + 1)) >> 16;                     // fours, in 32-bit lanes
  return ((d & 0x0000FFFF0000FFFF) * (10000 * (uint64_t{1} << 32) + 1)) >> 32;  // eight
}

// A mask of the last n bytes of a word. REQUIRES: 1 <= n <= 8.
inline uint64_t last_bytes(unsigned n) { return ~uint64_t{0} << (8 * (8 - n)); }

// The value of the first n bytes of `word`, ASCII digits, the first the most significant.
// REQUIRES: 1 <= n <= 8, leading_digits(word) >= n.
inline uint64_t value(uint64_t word, unsigned n) {
  // The digits move to the top bytes (the rest falls off), zeros below stand for leading zeros.
  return value_of_digits((word ^ (kEachByte * '0')) << (8 * (8 - n)));
}

// Whether the last n bytes of `word` are ASCII digits, and if so their value.
// REQUIRES: 1 <= n <= 8.
inline bool trailing_value(uint64_t word, unsigned n, uint64_t& out) {
  const uint64_t keep = last_bytes(n);
  if ((non_digits(word) & keep) != 0) return false;
  out = value_of_digits((word ^ (kEachByte * '0')) & keep);
  return true;
}

}  // namespace tarn::types::digit_words
