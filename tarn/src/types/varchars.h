// Character counting and the length limit of varchar(n) and char(n) values.
//
// A character is a Unicode code point of the UTF-8 text: every byte that is not a
// continuation byte (0x80 to 0xBF) starts one. The texts reaching here are valid UTF-8
// (the CSV reader refuses anything else), so the count is exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/errors/error.h"

namespace tarn::types::varchars {

// "Too many chars. Maximal: {maximal}. Detected: {detected}."
class Error : public support::ErrorBase {
 public:
  Error(uint64_t maximal, uint64_t detected) : maximal_(maximal), detected_(detected) {}
  uint64_t maximal() const { return maximal_; }
  uint64_t detected() const { return detected_; }
  std::string message() const override;

 private:
  uint64_t maximal_;
  uint64_t detected_;
};

// The number of code points in `text`. Texts of 32 bytes or more are counted eight bytes at
// a time; the result is the same as counting byte by byte.
size_t count_chars(std::string_view text);

// The byte-by-byte count, kept as the reference the word-at-a-time count is tested against.
size_t count_chars_bytewise(std::string_view text);

}  // namespace tarn::types::varchars
