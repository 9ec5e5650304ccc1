#include "support/checksums/page_checksum.h"

#include <cstring>

namespace checksums {
namespace {

// The hash runs kLanes independent FNV-1a style sums, lane j taking word j of every 128-byte
// row of the page. Independent lanes are what makes the loop vectorise: a row is one vector
// operation per 4, 8 or 16 lanes, depending on the instruction set.
constexpr int kLanes = 32;
constexpr size_t kRowSize = sizeof(uint32_t) * kLanes;  // 128
constexpr size_t kRows = kBlockSize / kRowSize;         // 64
constexpr uint32_t kFnvPrime = 16777619;

// Page header fields the checksum step looks at (PageHeaderData, storage/bufpage.h).
constexpr size_t kPdChecksumOffset = 8;
constexpr size_t kPdUpperOffset = 14;
constexpr size_t kPdPagesizeVersionOffset = 18;
constexpr uint16_t kPageSizeVersion = kBlockSize | 4;  // layout version 4

// The lanes' starting values, PostgreSQL's checksumBaseOffsets.
constexpr uint32_t kBaseOffsets[kLanes] = {
    0x5B1F36E9, 0xB8525960, 0x02AB50AA, 0x1DE66D2A, 0x79FF467A, 0x9BB9F8A3, 0x217E7CD2, 0x83E13D2C,
    0xF8D4474F, 0xE39EB970, 0x42C6AE16, 0x993216FA, 0x7B093B5D, 0x98DAFF3C, 0xF718902A, 0x0B1C9CDB,
    0xE58F764B, 0x187636BC, 0x5D7B3BB1, 0xE73DE7DE, 0x92BEC979, 0xCCA6C0B2, 0x304A0979, 0x85AA43D4,
    0x783125BB, 0x6CA8EAA2, 0xE407EAC6, 0x4B5CFC3E, 0x9FBF8C76, 0x15CA20BE, 0xF2CA9FD3, 0x959BD756};

// One round: mixes the 32 little-endian words of a 128-byte row into the lanes (CHECKSUM_COMP).
// The row is read with memcpy, so any alignment of the page is fine and the compiler still
// emits plain vector loads.
[[gnu::always_inline]] inline void update_checksums(uint32_t* __restrict lanes, const uint8_t* __restrict row) {
  uint32_t words[kLanes];
  std::memcpy(words, row, kRowSize);
  for (int j = 0; j < kLanes; ++j) {
    const uint32_t t = lanes[j] ^ words[j];
    lanes[j] = (t * kFnvPrime) ^ (t >> 17);
  }
}

// The clones' resolver runs while the dynamic loader relocates the program. ThreadSanitizer
// instruments it like any function, and its runtime is not up yet at that point: every TSan
// program linking this file died before main. TSan builds take the default clone alone.
#if defined(__SANITIZE_THREAD__)
#define SCREE_CHECKSUM_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SCREE_CHECKSUM_CLONES
#endif
#endif
#ifndef SCREE_CHECKSUM_CLONES
#define SCREE_CHECKSUM_CLONES [[gnu::target_clones("avx512f", "avx2", "default")]]
#endif

// pg_checksum_block with pd_checksum read as zero, without copying or changing the page.
// Compiled once per instruction set and chosen when the program loads: AVX-512 holds all
// lanes in two registers, AVX2 in four; the default build uses SSE2.
SCREE_CHECKSUM_CLONES uint32_t checksum_block(const uint8_t* page) {
  uint32_t lanes[kLanes];
  std::memcpy(lanes, kBaseOffsets, sizeof lanes);

  // The first row holds pd_checksum in bytes 8-9: the low half of word 2 on a little-endian
  // page. It counts as zero so that a stamped page checks against its own checksum.
  uint8_t first[kRowSize];
  std::memcpy(first, page, kRowSize);
  std::memset(first + kPdChecksumOffset, 0, sizeof(uint16_t));
  update_checksums(lanes, first);
  for (size_t row = 1; row < kRows; ++row) update_checksums(lanes, page + row * kRowSize);

  // Two rounds of zeros spread the last row's bits over the whole lane value.
  const uint8_t zeros[kRowSize] = {};
  update_checksums(lanes, zeros);
  update_checksums(lanes, zeros);

  uint32_t result = 0;
  for (int j = 0; j < kLanes; ++j) result ^= lanes[j];
  return result;
}

}  // namespace

uint16_t page_checksum(const uint8_t* page, uint32_t block_number) {
  const uint32_t sum = checksum_block(page) ^ block_number;
  // modulo 2^16 - 1, plus one: 0 never comes out, so it can mean "no checksum".
  return static_cast<uint16_t>((sum % 65535) + 1);
}

tl::expected<void, Error> set_page_checksum(uint8_t* page, uint32_t block_number) {
  uint16_t upper;
  uint16_t size_version;
  std::memcpy(&upper, page + kPdUpperOffset, sizeof upper);
  std::memcpy(&size_version, page + kPdPagesizeVersionOffset, sizeof size_version);
  if (upper == 0) return tl::unexpected(Error::new_page());
  if (size_version != kPageSizeVersion) return tl::unexpected(Error::block_version_mismatch());
  const uint16_t checksum = page_checksum(page, block_number);
  std::memcpy(page + kPdChecksumOffset, &checksum, sizeof checksum);
  return {};
}

}  // namespace checksums
