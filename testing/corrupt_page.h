// A heap page that passes the server's page checks but not amcheck: its checksum is right, but
// its one tuple claims five attributes in a one-column table. The server reads it (count(*)
// never looks at the attributes); a takeover that verifies must refuse it.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/checksums/page_checksum.h"

namespace scree_testing {

inline std::string corrupt_page() {
  std::string page(checksums::kBlockSize, '\0');
  auto put16 = [&](size_t at, uint16_t v) {
    page[at] = static_cast<char>(v & 0xff), page[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) page[at + i] = static_cast<char>(v >> (8 * i));
  };
  const uint16_t tuple_at = 8192 - 32;
  put16(12, 24 + 4);                               // pd_lower: header and one line pointer
  put16(14, tuple_at);                             // pd_upper
  put16(16, 8192);                                 // pd_special
  put16(18, 8192 | 4);                             // pd_pagesize_version
  put32(24, tuple_at | (1u << 15) | (28u << 17));  // lp_off, LP_NORMAL, lp_len 28
  put32(tuple_at + 0, 2);                          // t_xmin: frozen
  put16(tuple_at + 16, 1);                         // t_ctid offset 1
  put16(tuple_at + 18, 5);                         // t_infomask2: 5 attributes
  put16(tuple_at + 20, 0x0100 | 0x0800);           // HEAP_XMIN_COMMITTED | HEAP_XMAX_INVALID
  page[tuple_at + 22] = 24;                        // t_hoff
  put32(tuple_at + 24, 42);
  EXPECT_TRUE(checksums::set_page_checksum(reinterpret_cast<uint8_t*>(page.data()), 0).has_value());
  return page;
}

}  // namespace scree_testing
