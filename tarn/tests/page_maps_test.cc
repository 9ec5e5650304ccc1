// The bytes of the visibility map and free space map pages the loader writes. The server's own
// maps for the same pages are the oracle of page_maps_server_test.cc; these cases pin the layout
// where a wrong offset or bound would show only on large tables: the edges of a map page, the
// categories at their bounds, and the tree levels of the free space map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tarn/src/format/free_space_map.h"
#include "tarn/src/format/map_page.h"
#include "tarn/src/format/visibility_map.h"

namespace tarn {
namespace {

constexpr size_t kPage = 8192;

uint16_t u16_at(const uint8_t* p, size_t offset) {
  uint16_t v;
  std::memcpy(&v, p + offset, 2);
  return v;
}

// The header PageInit(page, BLCKSZ, 0) leaves: everything zero but pd_lower, pd_upper,
// pd_special and pd_pagesize_version.
void expect_map_header(const uint8_t* page) {
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(page[i], 0) << "header byte " << i;
  EXPECT_EQ(u16_at(page, 12), 24);
  EXPECT_EQ(u16_at(page, 14), 8192);
  EXPECT_EQ(u16_at(page, 16), 8192);
  EXPECT_EQ(u16_at(page, 18), 0x2004);
  for (size_t i = 20; i < 24; ++i) EXPECT_EQ(page[i], 0) << "header byte " << i;
}

TEST(VisibilityMap, PagesPerRelation) {
  struct Case {
    uint32_t heap_pages, map_pages;
  } cases[] = {{0, 0}, {1, 1}, {32672, 1}, {32673, 2}, {65344, 2}, {65345, 3}, {UINT32_MAX, 131458}};
  for (const Case& c : cases) EXPECT_EQ(visibility_map::map_pages(c.heap_pages), c.map_pages) << c.heap_pages;
}

// Every heap page that exists has both bits set, every other one neither; the bits of heap page
// b of a map page are bits 2 * (b % 4) and 2 * (b % 4) + 1 of byte 24 + b / 4.
TEST(VisibilityMap, BitsOfEveryHeapPageAndNoOther) {
  struct Case {
    uint32_t heap_pages;
    uint32_t map_block;
  } cases[] = {
      {1, 0},          // one page: the two low bits of the first byte
      {6, 0},          // a byte and a half
      {32672, 0},      // the page full to its last byte
      {32673, 0},      // the first of two pages, full
      {32673, 1},      // the second: one heap page on it
      {32672 + 7, 1},  // the second: a byte and three quarters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.heap_pages << " heap pages, map block " << c.map_block);
    std::vector<uint8_t> page(kPage, 0xAA);  // the builder must write every byte
    visibility_map::build_page(page.data(), c.map_block, c.heap_pages);
    expect_map_header(page.data());
    size_t marked = 0;
    for (uint32_t i = 0; i < visibility_map::kHeapBlocksPerPage; ++i) {
      const uint64_t heap_block = uint64_t{c.map_block} * visibility_map::kHeapBlocksPerPage + i;
      const int bits = (page[24 + i / 4] >> (2 * (i % 4))) & 3;
      const bool exists = heap_block < c.heap_pages;
      marked += exists;
      ASSERT_EQ(bits, exists ? 3 : 0) << "heap block " << heap_block;
    }
    EXPECT_GT(marked, 0u);
  }
}

TEST(FreeSpaceMap, HeapFreeSpaceAsTheServerMeasuresIt) {
  struct Case {
    uint16_t lower, upper;
    size_t items;
    size_t free_space;
  } cases[] = {
      {24, 8192, 0, 8164},                                 // an empty page: all of it less one line pointer
      {28, 8000, 1, 7968},          {1000, 1003, 244, 0},  // less than a line pointer
      {1000, 1004, 244, 0},                                // exactly one
      {1000, 1005, 244, 1},         {24 + 4 * 290, 1200, 290, 1200 - 24 - 4 * 290 - 4},
      {24 + 4 * 291, 1200, 291, 0},  // the most line pointers a heap page may have
  };
  for (const Case& c : cases) {
    EXPECT_EQ(free_space_map::heap_free_space(c.lower, c.upper, c.items), c.free_space)
        << c.lower << ".." << c.upper << ", " << c.items << " items";
  }
}

TEST(FreeSpaceMap, CategoriesAtTheirBounds) {
  struct Case {
    size_t free_space;
    int category;
  } cases[] = {{0, 0},      {31, 0},     {32, 1},     {63, 1},     {64, 2},
               {8127, 253}, {8128, 254}, {8159, 254}, {8160, 255}, {8164, 255}};
  for (const Case& c : cases) EXPECT_EQ(free_space_map::category(c.free_space), c.category) << c.free_space;
}

// The fork runs up to the bottom page of the last heap page, with the root and a middle page
// per 4069 bottom pages before it in depth-first order.
TEST(FreeSpaceMap, PagesPerRelation) {
  constexpr uint32_t k = 4069;
  struct Case {
    uint32_t heap_pages, map_pages;
  } cases[] = {
      {0, 0},
      {1, 3},                           // root, middle 0, bottom 0
      {k, 3},                           // bottom 0 full
      {k + 1, 4},                       // bottom 1
      {k * k, 2 + k},                   // middle 0 and its bottom pages full
      {k * k + 1, 2 + k + 2},           // middle 1 and its first bottom page
      {UINT32_MAX, 1 + 260 + 1055534},  // the largest relation: 1055534 bottom pages under 260 middle ones
  };
  for (const Case& c : cases) EXPECT_EQ(free_space_map::map_pages(c.heap_pages), c.map_pages) << c.heap_pages;
}

struct FsmPage {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kPage, 0xAA);  // the builder must write every byte
  int32_t next_slot() const {
    int32_t v;
    std::memcpy(&v, bytes.data() + 24, 4);
    return v;
  }
  uint8_t node(size_t i) const { return bytes[28 + i]; }
  uint8_t slot(size_t s) const { return node(free_space_map::kNonLeafNodesPerPage + s); }
};

// Every inner node holds the larger of its children, a child past the node array counting as 0.
void expect_max_tree(const FsmPage& page) {
  const auto child = [&](size_t at) { return at < free_space_map::kNodesPerPage ? page.node(at) : uint8_t{0}; };
  for (size_t i = 0; i < free_space_map::kNonLeafNodesPerPage; ++i) {
    ASSERT_EQ(page.node(i), std::max(child(2 * i + 1), child(2 * i + 2))) << "node " << i;
  }
}

// A relation of 4071 heap pages: bottom page 0 full, bottom page 1 with two slots. Every level
// of the tree, and slots past the relation's end left at 0.
TEST(FreeSpaceMap, PagesOfEachLevel) {
  constexpr uint32_t k = free_space_map::kSlotsPerPage;
  std::vector<uint8_t> categories(k + 2);
  for (size_t b = 0; b < categories.size(); ++b) categories[b] = static_cast<uint8_t>((b * 37) % 200);
  categories[1234] = 254;  // the largest, on bottom page 0
  categories[k] = 3;
  categories[k + 1] = 7;
  ASSERT_EQ(free_space_map::map_pages(static_cast<uint32_t>(categories.size())), 4u);

  struct Case {
    const char* name;
    uint32_t block;
    std::vector<uint8_t> slots;  // the first slots; all later ones are 0
  } cases[] = {
      {"root", 0, {254}},         // middle 0's root node
      {"middle 0", 1, {254, 7}},  // bottom 0's and bottom 1's root nodes
      {"bottom 0", 2, std::vector<uint8_t>(categories.begin(), categories.begin() + k)},
      {"bottom 1", 3, {3, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsmPage page;
    free_space_map::build_page(page.bytes.data(), c.block, categories);
    expect_map_header(page.bytes.data());
    EXPECT_EQ(page.next_slot(), 0);
    for (uint32_t s = 0; s < k; ++s) {
      ASSERT_EQ(page.slot(s), s < c.slots.size() ? c.slots[s] : 0) << "slot " << s;
    }
    expect_max_tree(page);
    EXPECT_EQ(page.node(0), *std::max_element(c.slots.begin(), c.slots.end()));
  }
}

}  // namespace
}  // namespace tarn
