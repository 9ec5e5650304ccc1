// The visibility map fork ("<file number>_vm") of a relation whose every heap page is
// all-visible and all-frozen, in the server's layout (access/visibilitymap.h and
// visibilitymapdefs.h, PostgreSQL 15).
//
// Each map page holds, after its header (map_page.h), two bits per heap page: bit 0
// VISIBILITYMAP_ALL_VISIBLE, bit 1 VISIBILITYMAP_ALL_FROZEN, four heap pages to a byte from the
// low bits up, 8168 bytes to a page:
//
//   heap block b  ->  map block b / 32672, byte 24 + (b % 32672) / 4, bits 2 * (b % 4) and up
//
// The server extends the map only as far as its last heap page needs, so a relation of n > 0
// heap pages has (n - 1) / 32672 + 1 map pages, and one without pages has no map at all. The
// bits of heap blocks past the last one stay clear.
//
// Why the loader writes the map at all: the server learns that a page needs no vacuuming only
// from its bits. Without them the first VACUUM reads every page and sets each page's bits with
// a WAL record of its own (with checksums on, a full image of the heap page).
#pragma once

#include <cstdint>

namespace tarn::visibility_map {

inline constexpr uint32_t kBitsPerHeapBlock = 2;
inline constexpr uint8_t kAllVisible = 0x01;
inline constexpr uint8_t kAllFrozen = 0x02;
inline constexpr uint32_t kHeapBlocksPerByte = 8 / kBitsPerHeapBlock;
inline constexpr uint32_t kHeapBlocksPerPage = 8168 * kHeapBlocksPerByte;  // 32672

// Pages of the map of a relation of `heap_pages` pages.
uint32_t map_pages(uint32_t heap_pages);

// Writes map page `map_block` (< map_pages(heap_pages)) of a relation of `heap_pages` pages, all
// of them all-visible and all-frozen, into the 8192 bytes at `page`. No checksum.
void build_page(uint8_t* page, uint32_t map_block, uint32_t heap_pages);

}  // namespace tarn::visibility_map
