// The PostgreSQL data page checksum (storage/checksum_impl.h, PostgreSQL 15).
//
// An FNV-1a style hash computed over the page as 32 parallel lanes, so that the loop
// vectorises: the page is read as 64 rows of 32 little-endian 32-bit words, each lane mixes one
// word of every row, two rows of zeros follow, the lanes are XORed together with the block
// number, and the result is reduced modulo 65535 with an offset of one so that no page ever
// gets the checksum 0 (which would read as "no checksum").
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "support/checksums/error.h"

namespace checksums {

inline constexpr uint32_t kBlockSize = 8192;

// The checksum of an 8192-byte page at the given block number. The page's own checksum field
// (bytes 8-9) is treated as zero; the page is not changed.
uint16_t page_checksum(const uint8_t* page, uint32_t block_number);

// The checksum step of a page about to be written: refuses a never-initialised page (pd_upper
// 0: NewPage) and a page of another size or layout version (pd_pagesize_version not 0x2004:
// BlockVersionMismatch), leaving it unchanged; otherwise stores page_checksum() in pd_checksum.
tl::expected<void, Error> set_page_checksum(uint8_t* page, uint32_t block_number);

}  // namespace checksums
