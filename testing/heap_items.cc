/*
 * Lets tests inspect relation files: relation_pages reads 8192-byte pages across segments,
 * page_items slices a page by its line pointers, and read_chunk_row decodes a tuple of two 32-bit
 * integers and a varlena, reporting mismatches as gtest failures.
 */
#include "testing/heap_items.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace scree_testing {

namespace {

template <class T>
T get(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

std::vector<std::string> page_items(const uint8_t* page) {
  std::vector<std::string> items;
  const auto lower = get<uint16_t>(page + 12);
  // Line pointers follow the 24-byte header up to pd_lower; each word keeps the tuple offset in
  // its low 15 bits and its length above bit 16.
  for (size_t at = 24; at + 4 <= lower; at += 4) {
    const auto word = get<uint32_t>(page + at);
    items.emplace_back(reinterpret_cast<const char*>(page) + (word & 0x7FFF), word >> 17);
  }
  return items;
}

std::vector<std::string> page_items(const std::string& page) {
  return page_items(reinterpret_cast<const uint8_t*>(page.data()));
}

std::vector<std::string> relation_pages(const std::string& dir, uint32_t oid) {
  std::vector<std::string> pages;
  for (int segment = 0;; ++segment) {
    std::string path = dir + "/" + std::to_string(oid);
    if (segment != 0) {
      path += '.';
      path += std::to_string(segment);
    }
    std::ifstream in(path, std::ios::binary);
    // The first segment that does not open ends the scan; a trailing partial page is dropped.
    if (!in) break;
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (size_t p = 0; p + 8192 <= bytes.size(); p += 8192) pages.push_back(bytes.substr(p, 8192));
  }
  return pages;
}

ChunkRow read_chunk_row(const std::string& tuple) {
  ChunkRow row;
  EXPECT_GE(tuple.size(), 33u);
  // 33 bytes hold the 24-byte header, the id, the sequence and the first varlena byte.
  if (tuple.size() < 33) return row;
  row.infomask2 = get<uint16_t>(tuple.data() + 18);
  row.infomask = get<uint16_t>(tuple.data() + 20);
  EXPECT_EQ(static_cast<uint8_t>(tuple[22]), 24) << "t_hoff";
  row.id = get<uint32_t>(tuple.data() + 24);
  row.sequence = get<int32_t>(tuple.data() + 28);
  const auto first = static_cast<uint8_t>(tuple[32]);
  if (first & 0x01) {  // 1-byte header: the whole datum is first >> 1 bytes
    // For example, first 0x0B gives a 5-byte datum, so 4 data bytes.
    row.data = tuple.substr(33, (first >> 1) - 1u);
    EXPECT_EQ(tuple.size(), 32u + (first >> 1));
  } else {
    const auto word = get<uint32_t>(tuple.data() + 32);
    row.compressed = (word & 0x03) == 0x02;
    row.data = tuple.substr(36, (word >> 2) - 4u);
    EXPECT_EQ(tuple.size(), 32u + (word >> 2));
  }
  return row;
}

}  // namespace scree_testing
