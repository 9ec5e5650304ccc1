#include "tarn/src/format/free_space_map.h"

#include <algorithm>
#include <cstring>

#include "tarn/src/format/map_page.h"

namespace tarn::free_space_map {

namespace {

constexpr size_t kLinePointerSize = 4;
// MaxHeapTuplesPerPage: (8192 - 24) / (MAXALIGN(23) + 4).
constexpr size_t kMaxHeapTuplesPerPage = 291;
// The largest tuple a heap page takes (MaxHeapTupleSize, the map's MaxFSMRequestSize): a page
// with this much free space is in the top category.
constexpr size_t kMaxRequestSize = 8192 - 32;
constexpr size_t kCategoryStep = 8192 / 256;

static_assert(map_page::kContentsSize == 4 + kNodesPerPage);
static_assert(kSlotsPerPage == 4069);

// A page of the tree: its level (0 at the bottom) and its number within the level.
struct Address {
  int level;
  uint64_t number;
};

// The page at fork block `block`: the inverse of the depth-first order described in the header.
// Three levels hold every block number of a relation, so there is a single root page.
Address address_of(uint32_t block) {
  if (block == 0) return {kTreeDepth - 1, 0};
  const uint64_t middle = (block - 1) / (kSlotsPerPage + 1);
  const uint64_t below = (block - 1) % (kSlotsPerPage + 1);
  if (below == 0) return {1, middle};
  return {0, middle * kSlotsPerPage + below - 1};
}

// Heap pages under one slot of a page at `level`.
uint64_t heap_pages_per_slot(int level) {
  uint64_t pages = 1;
  for (int l = 0; l < level; ++l) pages *= kSlotsPerPage;
  return pages;
}

}  // namespace

size_t heap_free_space(uint16_t lower, uint16_t upper, size_t items) {
  if (upper < lower + kLinePointerSize) return 0;
  if (items >= kMaxHeapTuplesPerPage) return 0;
  return upper - lower - kLinePointerSize;
}

uint8_t category(size_t free_space) {
  if (free_space >= kMaxRequestSize) return 255;
  return static_cast<uint8_t>(std::min<size_t>(free_space / kCategoryStep, 254));
}

uint32_t map_pages(uint32_t heap_pages) {
  if (heap_pages == 0) return 0;
  // The bottom page of the last heap page, and the upper pages before it in depth-first order:
  // the root and one middle page per 4069 bottom pages started.
  const uint64_t bottom = (heap_pages - 1) / kSlotsPerPage;
  return static_cast<uint32_t>(1 + (bottom / kSlotsPerPage + 1) + bottom + 1);
}

void build_page(uint8_t* page, uint32_t map_block, std::span<const uint8_t> categories) {
  map_page::init(page);
  uint8_t* nodes = page + map_page::kContentsOffset + 4;  // fp_next_slot stays 0
  const Address at = address_of(map_block);
  const uint64_t per_slot = heap_pages_per_slot(at.level);
  const uint64_t first = at.number * kSlotsPerPage * per_slot;
  for (uint32_t slot = 0; slot < kSlotsPerPage; ++slot) {
    const uint64_t begin = first + slot * per_slot;
    if (begin >= categories.size()) break;
    const uint64_t end = std::min<uint64_t>(begin + per_slot, categories.size());
    nodes[kNonLeafNodesPerPage + slot] = *std::max_element(categories.begin() + begin, categories.begin() + end);
  }
  // Each inner node the larger of its children, from the last one up to the root. The last
  // inner nodes have one child or none inside the array (NodesPerPage is no power of two).
  const auto child = [&](size_t index) { return index < kNodesPerPage ? nodes[index] : uint8_t{0}; };
  for (size_t node = kNonLeafNodesPerPage; node-- > 0;)
    nodes[node] = std::max(child(2 * node + 1), child(2 * node + 2));
}

}  // namespace tarn::free_space_map
