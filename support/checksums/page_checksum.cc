#include "support/checksums/page_checksum.h"

#include <cstring>

namespace checksums {
namespace {

constexpr int kLanes = 32;
constexpr size_t kPdChecksumOffset = 8;
constexpr size_t kPdUpperOffset = 14;
constexpr size_t kPdPagesizeVersionOffset = 18;
constexpr uint16_t kPageSizeVersion = kBlockSize | 4;  // layout version 4
constexpr uint32_t kFnvPrime = 16777619;

// The lanes' starting values, PostgreSQL's checksumBaseOffsets.
constexpr uint32_t kBaseOffsets[kLanes] = {
    0x5B1F36E9, 0xB8525960, 0x02AB50AA, 0x1DE66D2A, 0x79FF467A, 0x9BB9F8A3, 0x217E7CD2, 0x83E13D2C,
    0xF8D4474F, 0xE39EB970, 0x42C6AE16, 0x993216FA, 0x7B093B5D, 0x98DAFF3C, 0xF718902A, 0x0B1C9CDB,
    0xE58F764B, 0x187636BC, 0x5D7B3BB1, 0xE73DE7DE, 0x92BEC979, 0xCCA6C0B2, 0x304A0979, 0x85AA43D4,
    0x783125BB, 0x6CA8EAA2, 0xE407EAC6, 0x4B5CFC3E, 0x9FBF8C76, 0x15CA20BE, 0xF2CA9FD3, 0x959BD756};

inline uint32_t mix(uint32_t lane, uint32_t word) {
  const uint32_t t = lane ^ word;
  return (t * kFnvPrime) ^ (t >> 17);
}

}  // namespace

uint16_t page_checksum(const uint8_t* page, uint32_t block_number) {
  constexpr int kRows = kBlockSize / (sizeof(uint32_t) * kLanes);
  uint32_t words[kRows][kLanes];
  std::memcpy(words, page, kBlockSize);
  words[0][2] &= 0x0000FFFF;  // bytes 8-9, the checksum field, count as zero (little-endian)

  uint32_t lanes[kLanes];
  std::memcpy(lanes, kBaseOffsets, sizeof lanes);
  for (int row = 0; row < kRows; ++row) {
    for (int j = 0; j < kLanes; ++j) lanes[j] = mix(lanes[j], words[row][j]);
  }
  // Two rounds of zeros spread the last row's bits over the whole lane value.
  for (int round = 0; round < 2; ++round) {
    for (int j = 0; j < kLanes; ++j) lanes[j] = mix(lanes[j], 0);
  }
  uint32_t result = 0;
  for (int j = 0; j < kLanes; ++j) result ^= lanes[j];
  result ^= block_number;
  return static_cast<uint16_t>((result % 65535) + 1);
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
