/*
 * Sizes and fills visibility map pages of a relation whose heap pages are all-visible and
 * all-frozen.
 */
#include "tarn/src/format/visibility_map.h"

#include <algorithm>
#include <cstring>

#include "tarn/src/format/map_page.h"

namespace tarn::visibility_map {

static_assert(map_page::kContentsSize == 8168, "MAPSIZE: BLCKSZ - MAXALIGN(SizeOfPageHeaderData)");

// e.g. 32673 heap pages need 2 map pages; 0 needs none.
uint32_t map_pages(uint32_t heap_pages) { return heap_pages == 0 ? 0 : (heap_pages - 1) / kHeapBlocksPerPage + 1; }

void build_page(uint8_t* page, uint32_t map_block, uint32_t heap_pages) {
  map_page::init(page);
  const uint64_t first = uint64_t{map_block} * kHeapBlocksPerPage;
  // Heap blocks on this map page: 32672, fewer on the last; the inner min stops the subtraction
  // wrapping for a block past the end.
  const uint64_t count = std::min<uint64_t>(kHeapBlocksPerPage, heap_pages - std::min<uint64_t>(first, heap_pages));
  constexpr uint8_t kBoth = kAllVisible | kAllFrozen;
  constexpr uint8_t kWholeByte = kBoth | kBoth << 2 | kBoth << 4 | kBoth << 6;  // 0xFF
  uint8_t* map = page + map_page::kContentsOffset;
  std::memset(map, kWholeByte, count / kHeapBlocksPerByte);
  // A last byte shared with heap blocks that do not exist has their bits clear.
  if (const uint64_t rest = count % kHeapBlocksPerByte; rest != 0) {
    // e.g. rest 3: 0xFF >> 2 = 0x3F sets the low three blocks' bit pairs.
    map[count / kHeapBlocksPerByte] = static_cast<uint8_t>(kWholeByte >> (8 - rest * kBitsPerHeapBlock));
  }
}

}  // namespace tarn::visibility_map
