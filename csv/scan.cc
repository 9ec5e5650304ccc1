/*
 * Implements the byte-scanning kernels in a plain form and, on x86-64, in SSE2 and AVX2 forms,
 * plus a UTF-8 validator. Each form is gathered into a Kernels table of four function pointers,
 * which kernels() hands out; callers check simd_supported() or take best_simd() first. The find
 * and is_ascii kernels handle only whole vectors and pass their tail to the next narrower form:
 * AVX2 to SSE2, then SSE2 to the plain loop. The 64-byte kernels build one bit per byte from
 * movemask results shifted into place. valid_utf8 skips ASCII eight bytes at a time and checks
 * each multibyte sequence's lead byte, second-byte range and continuations.
 */
#include "csv/scan.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace csv {
namespace {

// The high bit of each of eight bytes: a word and-ed with it is zero only if all eight bytes are
// below 0x80.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// Tests each byte against all four needles; a repeated needle only repeats a comparison, so fewer
// distinct needles also work.
const char* find_scalar(const char* p, const char* end, Needles n) {
  for (; p < end; ++p) {
    const char c = *p;
    if (c == n.a || c == n.b || c == n.c || c == n.d) return p;
  }
  return end;
}

// Or-s all bytes together, eight at a time through memcpy so that unaligned reads are allowed,
// then the tail byte by byte; any byte of 0x80 or above leaves its high bit in acc.
bool is_ascii_scalar(const char* p, size_t size) {
  const char* end = p + size;
  uint64_t acc = 0;
  for (; end - p >= 8; p += 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; p < end; ++p) acc |= static_cast<unsigned char>(*p);
  return (acc & kHighBits) == 0;
}

// Bit k of the result is set when p[k] matches a needle, and bit k of *high when p[k] is 0x80 or
// above; the unsigned cast is needed because char may be signed.
uint64_t stops64_scalar(const char* p, Needles n, uint64_t* high) {
  uint64_t stops = 0, highs = 0;
  for (int k = 0; k < 64; ++k) {
    const char c = p[k];
    if (c == n.a || c == n.b || c == n.c || c == n.d) stops |= uint64_t{1} << k;
    if (static_cast<unsigned char>(c) >= 0x80) highs |= uint64_t{1} << k;
  }
  *high = highs;
  return stops;
}

// Each test is made on its own, so a byte sets two masks when the delimiter is CR or LF; the CR
// delimiter then appears in both delimiters and line_ends.
Classes64 classify64_scalar(const char* p, char delimiter, char quote) {
  Classes64 out{0, 0, 0};
  for (int k = 0; k < 64; ++k) {
    const char c = p[k];
    const uint64_t bit = uint64_t{1} << k;
    if (c == delimiter) out.delimiters |= bit;
    if (c == '\r' || c == '\n') out.line_ends |= bit;
    if (c == quote || static_cast<unsigned char>(c) >= 0x80) out.special |= bit;
  }
  return out;
}

#if defined(__x86_64__)

Classes64 classify64_sse2(const char* p, char delimiter, char quote) {
  const __m128i d = _mm_set1_epi8(delimiter), cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n'),
                qt = _mm_set1_epi8(quote);
  Classes64 out{0, 0, 0};
  // Four 16-byte steps cover the 64 bytes, and each step's mask is shifted by k into place, e.g.
  // the step at k = 32 fills bits 32 to 47.
  for (int k = 0; k < 64; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // Widening the 16-bit mask to 64 bits makes the shift by k, up to 48, valid; shifting an int
    // that far would not be.
    const auto mask = [](__m128i m) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(m))}; };
    out.delimiters |= mask(_mm_cmpeq_epi8(v, d)) << k;
    out.line_ends |= mask(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf))) << k;
    // The high bit of each byte is the movemask's own bit, so or-ing the quote test into v
    // marks quotes and bytes of 0x80 and above at once.
    out.special |= mask(_mm_or_si128(_mm_cmpeq_epi8(v, qt), v)) << k;
  }
  return out;
}

// The movemask of v itself takes each byte's high bit, which marks the bytes of 0x80 and above
// without any comparison.
uint64_t stops64_sse2(const char* p, Needles n, uint64_t* high) {
  const __m128i a = _mm_set1_epi8(n.a), b = _mm_set1_epi8(n.b), c = _mm_set1_epi8(n.c), d = _mm_set1_epi8(n.d);
  uint64_t stops = 0, highs = 0;
  for (int k = 0; k < 64; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
    stops |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(hit))} << k;
    highs |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))} << k;
  }
  *high = highs;
  return stops;
}

// SSE2 is part of every x86-64 processor.
const char* find_sse2(const char* p, const char* end, Needles n) {
  const __m128i a = _mm_set1_epi8(n.a), b = _mm_set1_epi8(n.b), c = _mm_set1_epi8(n.c), d = _mm_set1_epi8(n.d);
  // Stops at the last whole 16-byte vector; the count of trailing zeros gives the first matching
  // byte, e.g. mask 0b100 means p + 2.
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, c), _mm_cmpeq_epi8(v, d)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  // Fewer than 16 bytes are left, so the plain loop finishes without reading past end.
  return find_scalar(p, end, n);
}

bool is_ascii_sse2(const char* p, size_t size) {
  const char* end = p + size;
  __m128i acc = _mm_setzero_si128();
  for (; end - p >= 16; p += 16) acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  // The plain check of the tail runs only when no whole vector had a high bit set.
  return _mm_movemask_epi8(acc) == 0 && is_ascii_scalar(p, static_cast<size_t>(end - p));
}

// The target attribute lets this one function use AVX2 without enabling it for the whole file; it
// may run only where simd_supported(Simd::kAvx2) holds.
__attribute__((target("avx2"))) const char* find_avx2(const char* p, const char* end, Needles n) {
  const __m256i a = _mm256_set1_epi8(n.a), b = _mm256_set1_epi8(n.b), c = _mm256_set1_epi8(n.c),
                d = _mm256_set1_epi8(n.d);
  for (; end - p >= 32; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, a), _mm256_cmpeq_epi8(v, b)),
                                        _mm256_or_si256(_mm256_cmpeq_epi8(v, c), _mm256_cmpeq_epi8(v, d)));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask != 0) return p + __builtin_ctz(mask);
  }
  // A tail of under 32 bytes may still hold a whole 16-byte vector, so it goes to the SSE2 form
  // rather than straight to the plain loop.
  return find_sse2(p, end, n);
}

__attribute__((target("avx2"))) uint64_t stops64_avx2(const char* p, Needles n, uint64_t* high) {
  const __m256i a = _mm256_set1_epi8(n.a), b = _mm256_set1_epi8(n.b), c = _mm256_set1_epi8(n.c),
                d = _mm256_set1_epi8(n.d);
  // Two 32-byte loads cover all 64 bytes; the upper half's masks are shifted into bits 32 to 63.
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i hit_lo = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(lo, a), _mm256_cmpeq_epi8(lo, b)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(lo, c), _mm256_cmpeq_epi8(lo, d)));
  const __m256i hit_hi = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(hi, a), _mm256_cmpeq_epi8(hi, b)),
                                         _mm256_or_si256(_mm256_cmpeq_epi8(hi, c), _mm256_cmpeq_epi8(hi, d)));
  *high = uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(lo))} |
          uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hit_lo))} |
         uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hit_hi))} << 32;
}

__attribute__((target("avx2"))) Classes64 classify64_avx2(const char* p, char delimiter, char quote) {
  const __m256i d = _mm256_set1_epi8(delimiter), cr = _mm256_set1_epi8('\r'), lf = _mm256_set1_epi8('\n'),
                qt = _mm256_set1_epi8(quote);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  // The lambda is given the AVX2 target too, so that its own body may use the AVX2 movemask.
  const auto mask = [](__m256i l, __m256i h) __attribute__((target("avx2"))) {
    return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(l))} |
           uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(h))} << 32;
  };
  // Left uninitialized because all three masks are assigned below.
  Classes64 out;
  out.delimiters = mask(_mm256_cmpeq_epi8(lo, d), _mm256_cmpeq_epi8(hi, d));
  out.line_ends = mask(_mm256_or_si256(_mm256_cmpeq_epi8(lo, cr), _mm256_cmpeq_epi8(lo, lf)),
                       _mm256_or_si256(_mm256_cmpeq_epi8(hi, cr), _mm256_cmpeq_epi8(hi, lf)));
  // Or-ing the quote comparison into the raw bytes puts the quote test and the high-bit test into
  // each movemask bit at once, as in the SSE2 form.
  out.special = mask(_mm256_or_si256(_mm256_cmpeq_epi8(lo, qt), lo), _mm256_or_si256(_mm256_cmpeq_epi8(hi, qt), hi));
  return out;
}

__attribute__((target("avx2"))) bool is_ascii_avx2(const char* p, size_t size) {
  const char* end = p + size;
  __m256i acc = _mm256_setzero_si256();
  for (; end - p >= 32; p += 32) {
    acc = _mm256_or_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }
  // As with find, a leftover of under 32 bytes goes to the SSE2 check, which in turn ends with the
  // plain one.
  return _mm256_movemask_epi8(acc) == 0 && is_ascii_sse2(p, static_cast<size_t>(end - p));
}

#endif

// Each table lists its kernels in the order of the Kernels fields: find, is_ascii, stops64,
// classify64.
constexpr Kernels kScalarKernels{find_scalar, is_ascii_scalar, stops64_scalar, classify64_scalar};
#if defined(__x86_64__)
constexpr Kernels kSse2Kernels{find_sse2, is_ascii_sse2, stops64_sse2, classify64_sse2};
constexpr Kernels kAvx2Kernels{find_avx2, is_ascii_avx2, stops64_avx2, classify64_avx2};
#endif

// Length of the sequence led by byte c, 0 for a byte that cannot lead one (continuation bytes,
// C0/C1 which could only start overlong forms, F5..FF beyond U+10FFFF).
int sequence_length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return 2;
  // E.g. 0xE2, the lead of the euro sign E2 82 AC, gives 3.
  if (c < 0xF0) return 3;
  if (c < 0xF5) return 4;
  return 0;
}

// A continuation byte has the form 10xxxxxx: masking the top two bits leaves exactly 0x80.
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// On x86-64 SSE2 is always present and AVX2 is asked of the processor at run time; elsewhere only
// the plain form can run.
bool simd_supported(Simd simd) {
  switch (simd) {
    case Simd::kScalar: return true;
#if defined(__x86_64__)
    case Simd::kSse2: return true;
    case Simd::kAvx2: return __builtin_cpu_supports("avx2");
#else
    case Simd::kSse2:
    case Simd::kAvx2: return false;
#endif
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return false;
}

Simd best_simd() {
  if (simd_supported(Simd::kAvx2)) return Simd::kAvx2;
  if (simd_supported(Simd::kSse2)) return Simd::kSse2;
  return Simd::kScalar;
}

const char* simd_name(Simd simd) {
  switch (simd) {
    case Simd::kScalar: return "scalar";
    case Simd::kSse2: return "sse2";
    case Simd::kAvx2: return "avx2";
  }
  return "?";
}

const Kernels& kernels(Simd simd) {
#if defined(__x86_64__)
  if (simd == Simd::kAvx2) return kAvx2Kernels;
  if (simd == Simd::kSse2) return kSse2Kernels;
#endif
  (void)simd;
  // On other platforms every form gets the plain kernels, and the (void) cast keeps simd counted
  // as used there.
  return kScalarKernels;
}

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // The eight-byte step applies only with at least eight bytes left and no high bit in any of
    // them; otherwise a single sequence is checked and the word test resumes after it.
    if (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = s[i];
    const int len = sequence_length(c);
    if (len == 1) {
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text fails, e.g. E2 82 at the end: len is 3 but only
    // two bytes remain.
    if (len == 0 || n - i < static_cast<size_t>(len)) return false;
    const unsigned char c1 = s[i + 1];
    // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code
    // points above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    // E.g. E0 9F BF would be an overlong U+07FF: 9F is below the raised floor A0, so it is
    // rejected.
    if (c == 0xE0)
      lo = 0xA0;
    else if (c == 0xED)
      hi = 0x9F;
    else if (c == 0xF0)
      lo = 0x90;
    else if (c == 0xF4)
      hi = 0x8F;
    if (c1 < lo || c1 > hi) return false;
    // Bytes after the second need only be continuations, since the range lo..hi always lies within
    // 80..BF and already covered that test for the second byte.
    for (int k = 2; k < len; ++k) {
      if (!continuation(s[i + k])) return false;
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

}  // namespace csv
