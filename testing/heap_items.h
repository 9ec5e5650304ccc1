// Reading back heap pages and the three-column tuples of TOAST chunks and large-object pages,
// for tests that check what the loader wrote without a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scree_testing {

// The tuples of one 8192-byte page, in line pointer order, each exactly its line pointer length.
std::vector<std::string> page_items(const uint8_t* page);
std::vector<std::string> page_items(const std::string& page);

// The pages of a relation: the segment files <dir>/<oid>, <dir>/<oid>.1, ... one after another.
std::vector<std::string> relation_pages(const std::string& dir, uint32_t oid);

// A tuple of (oid, int4, bytea) without NULLs: a TOAST chunk (chunk_id, chunk_seq, chunk_data)
// or a large-object page (loid, pageno, data).
struct ChunkRow {
  uint16_t infomask2 = 0;
  uint16_t infomask = 0;
  uint32_t id = 0;
  int32_t sequence = 0;
  bool compressed = false;  // the bytea has the inline-compressed 4-byte header
  std::string data;         // the bytea's bytes without the varlena header
};
// REQUIRES: the tuple has that layout (checked with gtest assertions).
ChunkRow read_chunk_row(const std::string& tuple);

}  // namespace scree_testing
