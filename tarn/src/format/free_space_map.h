// The free space map fork ("<file number>_fsm") in the server's layout (storage/freespace.h,
// storage/fsm_internals.h and the free space map's README, PostgreSQL 15).
//
// What is recorded per heap page is a category of one byte: its free space divided by 32
// (BLCKSZ / 256), 255 for a page that can take a tuple of the largest size. The free space is
// the server's measure, PageGetHeapFreeSpace: the gap between pd_lower and pd_upper less the
// line pointer a new tuple needs.
//
// The map is a tree of three levels of pages. A page holds, after its header (map_page.h), a
// 4-byte fp_next_slot (0 here, as VACUUM leaves it) and 8164 one-byte nodes: a binary tree
// stored as an array (children of node i at 2i + 1 and 2i + 2), whose 4095 inner nodes each
// hold the larger of their children (a child past the array counts as 0) and whose 4069 leaves
// are the page's slots. A slot of a bottom-level page is one heap page's category; a slot of
// an upper-level page is the root node of one page of the level below. So the root node of the
// map's root page is the largest category in the relation.
//
// Pages lie in the fork in depth-first order: the root page, then each page of the middle level
// followed by the bottom pages below it:
//
//   block 0: root | 1: middle 0 | 2 .. 4070: bottom 0 .. 4068 | 4071: middle 1 | 4072: bottom 4069 ...
//
// Heap page b has the slot b % 4069 of bottom page b / 4069. The server extends the fork only
// as far as the bottom page of its last heap page, which makes a relation of n > 0 heap pages a
// map of bottom(n - 1) + 1 blocks, counting the upper pages on the way.
//
// Why the loader writes it: a VACUUM that scans a page records its free space, and with no map
// would create one and WAL-log its pages; inserts look for room in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::free_space_map {

inline constexpr size_t kNodesPerPage = 8192 - 24 - 4;  // after the header and fp_next_slot
inline constexpr size_t kNonLeafNodesPerPage = 8192 / 2 - 1;
inline constexpr uint32_t kSlotsPerPage = kNodesPerPage - kNonLeafNodesPerPage;  // 4069
inline constexpr int kTreeDepth = 3;

// The space a tuple may take on a heap page with these pd_lower and pd_upper and `items` line
// pointers, as the server's PageGetHeapFreeSpace measures it: the gap less one line pointer,
// and nothing on a page that has the most line pointers a heap page may have (and none free:
// the loader leaves none).
size_t heap_free_space(uint16_t lower, uint16_t upper, size_t items);

// The category of a page with `free_space` bytes free (fsm_space_avail_to_cat).
uint8_t category(size_t free_space);

// Pages of the map of a relation of `heap_pages` pages.
uint32_t map_pages(uint32_t heap_pages);

// Writes map page `map_block` (< map_pages(categories.size())) of a relation whose heap page b
// has the category categories[b], into the 8192 bytes at `page`. No checksum.
void build_page(uint8_t* page, uint32_t map_block, std::span<const uint8_t> categories);

}  // namespace tarn::free_space_map
