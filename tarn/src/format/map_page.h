// The page header shared by the visibility map and the free space map (storage/bufpage.h,
// PostgreSQL 15): both forks hold standard pages with no line pointers and no special space,
// initialised as the server's PageInit(page, BLCKSZ, 0) leaves them:
//
//   offset  width  field                 value written
//        0      8  pd_lsn                0
//        8      2  pd_checksum           0, then the checksum stamped by the writer
//       10      2  pd_flags              0
//       12      2  pd_lower              24: no line pointers
//       14      2  pd_upper              8192
//       16      2  pd_special            8192: no special space
//       18      2  pd_pagesize_version   0x2004
//       20      4  pd_prune_xid          0
//
// A map keeps its contents right after the header (PageGetContents: at MAXALIGN(24) = 24),
// that is inside the "hole" between pd_lower and pd_upper. Whoever copies such a page must copy
// it whole: a full-page image that leaves the hole out (a standard-page image) loses the map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarn/src/format/page.h"
#include "tarn/src/format/tuple_header.h"

namespace tarn::map_page {

inline constexpr size_t kSize = RawPage::kSize;
// Where the contents start, and how many bytes they have.
inline constexpr size_t kContentsOffset = page::kHeaderSize;
inline constexpr size_t kContentsSize = kSize - kContentsOffset;

// Zeroes the kSize bytes at `page` and writes the header above.
inline void init(uint8_t* page) {
  std::memset(page, 0, kSize);
  const uint16_t lower = page::kHeaderSize, upper = kSize, special = kSize, version = heap::kPageSizeVersion;
  std::memcpy(page + 12, &lower, 2);
  std::memcpy(page + 14, &upper, 2);
  std::memcpy(page + 16, &special, 2);
  std::memcpy(page + 18, &version, 2);
}

}  // namespace tarn::map_page
