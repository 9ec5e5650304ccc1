// Byte-scanning kernels of the CSV reader, in one plain and two vector forms chosen at run time.
//
// The reader spends its time in two loops: finding the next byte that ends an unquoted field
// (delimiter, CR, LF) or interrupts a quoted one (quote, escape, CR, LF), and checking that a
// record's text is ASCII before falling back to a full UTF-8 check. A reader that need not copy
// a record sorts 64 bytes at a time into delimiters, line ends and bytes that need the full
// automaton (classify64), and takes a plain record from those masks alone. Each form gives the
// same answers; the vector forms compare 16 or 32 bytes at once:
//
//   text      | a , b b \n c
//   == ','    | 0 1 0 0 0  0
//   == '\n'   | 0 0 0 0 1  0
//   or, mask  | 0 1 0 0 1  0   -> movemask -> count trailing zeros = 1: the comma
//
// Kernels never read outside [begin, end): the vector loops stop at the last whole vector and a
// plain loop finishes the tail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace csv {

enum class Simd { kScalar, kSse2, kAvx2 };

// Whether this processor can run the form.
bool simd_supported(Simd simd);
// The fastest supported form.
Simd best_simd();
// "scalar", "sse2", "avx2".
const char* simd_name(Simd simd);

// Up to four bytes to look for; repeat one to look for fewer.
struct Needles {
  char a, b, c, d;
};

// 64 bytes sorted for the plain-record path: bit k of each mask stands for byte k.
struct Classes64 {
  uint64_t delimiters;  // the delimiter
  uint64_t line_ends;   // CR or LF
  uint64_t special;     // the quote, or a byte of 0x80 and above
};

struct Kernels {
  // The first byte in [begin, end) equal to one of the needles, or end.
  const char* (*find)(const char* begin, const char* end, Needles needles);
  // Whether every byte of [begin, begin + size) is below 0x80.
  bool (*is_ascii)(const char* begin, size_t size);
  // The 64 bytes at p as bit masks, bit k for p[k]: the return value marks the bytes equal to
  // one of the needles, *high the bytes of 0x80 and above. Unlike the others this kernel reads
  // all 64 bytes whatever the caller needs: the caller owns them (the reader keeps 64 spare
  // bytes after its buffer) and ignores the bits past the end of its data.
  uint64_t (*stops64)(const char* p, Needles needles, uint64_t* high);
  // The 64 bytes at p sorted into Classes64 (all 64 read, as by stops64).
  Classes64 (*classify64)(const char* p, char delimiter, char quote);
};

// REQUIRES: simd_supported(simd).
const Kernels& kernels(Simd simd);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF), ASCII runs taken eight bytes at a time.
bool valid_utf8(std::string_view text);

}  // namespace csv
