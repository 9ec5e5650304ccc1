// TOAST without a server: the main tuple with its pointers, and the chunk tuples. What the server
// makes of them is checked by toast_server_test.
#include "tarn/src/format/toast.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/src/format/compress.h"
#include "tarn/src/format/numeric_bytes.h"
#include "tarn/src/format/page.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/pipeline/toast_chunks.h"
#include "tarn/src/pipeline/worker.h"
#include "testing/heap_items.h"

namespace tarn {
namespace {

using Tag = PgType::Kind;
using Values = std::vector<std::optional<PgObject>>;
using scree_testing::page_items;
using scree_testing::read_chunk_row;

std::optional<PgObject> integer(int32_t value) { return PgObject::with_integer(Tag::kInteger, value); }
std::optional<PgObject> text(size_t length, char c = 't') {
  return PgObject::with_bytes(Tag::kText, std::string(length, c));
}
std::optional<PgObject> bytes_of(Tag tag, std::string value) { return PgObject::with_bytes(tag, std::move(value)); }
// An empty optional stands for SQL NULL in a values list.
const std::optional<PgObject> kNull;

// A numeric of `n` digit words 1234 with weight n - 1: long form beyond 64 words (weight > 63).
std::optional<PgObject> numeric(size_t n) {
  // with_integer only supplies an object of kind kNumeric; the numeric field set next holds the
  // value that is actually written.
  PgObject object = PgObject::with_integer(Tag::kNumeric, 0);
  object.numeric = NumericData{std::vector<int16_t>(n, 1234), static_cast<int16_t>(n - 1), 0, NumericSign::kPositive};
  return object;
}

// Copies the value's bytes in host order, so the expected tuples assume a little-endian host.
std::string le32(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The pointer as it lies in the tuple: two leading bytes, then raw size, external size, value id
// and TOAST relation as four 32-bit words, 18 bytes in all.
std::string pointer(uint32_t raw_size, uint32_t external_size, uint32_t value_id, uint32_t relation) {
  return std::string("\x01\x12", 2) + le32(raw_size) + le32(external_size) + le32(value_id) + le32(relation);
}

// Reads a host-order 16-bit field, here t_infomask2 at offset 18 and t_infomask at offset 20.
uint16_t get16(const std::string& bytes, size_t offset) {
  uint16_t v;
  std::memcpy(&v, bytes.data() + offset, 2);
  return v;
}

// Passed to try_add_toasted and expected back unchanged in every pointer it writes.
constexpr uint32_t kToastRelation = 16400;

TEST(TryAddToastedTest, PointersReplaceLargeValuesInPlace) {
  std::string compressible(9000, 'c');
  // The compressed form of 9000 'c' bytes; it is dereferenced unchecked, so compression must
  // succeed.
  const std::string body = *compress(compressible);
  struct Case {
    const char* name;
    Values values;
    uint64_t threshold;
    uint32_t first_value_id;
    uint16_t infomask;
    std::string bitmap;  // the null bitmap bytes, if any
    std::string data;    // the data area, from t_hoff to the end of the tuple
  };
  // Worked example from the third case: the 3000-byte text becomes an 18-byte pointer with id 41;
  // two zero bytes pad the integer to offset 20, and the bytea gets id 42. Raw size is the data
  // length plus 4, such as 5004 for 5000 bytes. The 0x04 bit of the infomask appears exactly in
  // the cases that hold a pointer, and 0x01 only with a bitmap. Bitmap 0x06 marks columns 2 and 3
  // present and columns 1 and 4 NULL. For compressed data, the external size carries the body
  // length with bit 30 set.
  const Case cases[] = {
      {"5000-byte text after an integer: the pointer follows unaligned",
       {integer(7), text(5000)},
       128,
       10,
       0x0906,
       "",
       le32(7) + pointer(5004, 5000, 10, kToastRelation)},
      {"pointer at an odd offset, then a short text inline",
       {PgObject::boolean(true), text(200), text(10, 'x')},
       128,
       0,
       0x0906,
       "",
       "\x01" + pointer(204, 200, 0, kToastRelation) + "\x17" + std::string(10, 'x')},
      {"two values get consecutive ids in column order",
       {text(3000, 'a'), integer(1), bytes_of(Tag::kBytea, std::string(7000, 'b'))},
       128,
       41,
       0x0906,
       "",
       pointer(3004, 3000, 41, kToastRelation) + std::string(2, '\0') + le32(1) +
           pointer(7004, 7000, 42, kToastRelation)},
      {"stored size equal to the threshold moves (127 data bytes take 131)",
       {text(127)},
       131,
       5,
       0x0906,
       "",
       pointer(131, 127, 5, kToastRelation)},
      {"stored size one below the threshold stays",
       {text(127)},
       132,
       5,
       0x0902,
       "",
       le32(131 << 2) + std::string(127, 't')},
      {"a short value below the default threshold stays, with a 1-byte header",
       {bytes_of(Tag::kVarchar, std::string(126, 'v')), text(8200)},
       128,
       0,
       0x0906,
       "",
       "\xFF" + std::string(126, 'v') + pointer(8204, 8200, 0, kToastRelation)},
      {"NULLs keep their bitmap; the integer after a pointer is aligned",
       {kNull, text(300), integer(5), kNull},
       128,
       3,
       0x0907,
       "\x06",
       pointer(304, 300, 3, kToastRelation) + std::string(2, '\0') + le32(5)},
      {"numeric: its data without the varlena header",
       {numeric(1000)},
       128,
       0,
       0x0906,
       "",
       pointer(2004 + 4, 2004, 0, kToastRelation)},
      {"an empty value stays inline even at threshold 0: it would have no chunk",
       {text(0), text(300)},
       0,
       8,
       0x0906,
       "",
       "\x03" + pointer(304, 300, 8, kToastRelation)},
      {"fixed-width values never move, whatever the threshold",
       {integer(9), PgObject::with_integer(Tag::kBigInt, 1)},
       0,
       0,
       0x0900,
       "",
       le32(9) + std::string(4, '\0') + std::string("\x01\0\0\0\0\0\0\0", 8)},
      {"a compressed value keeps its method and raw size",
       {PgObject::compressed_bytea(body)},
       8,
       0,
       0x0906,
       "",
       pointer(9004, static_cast<uint32_t>(body.size()) | (1u << 30), 0, kToastRelation)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPage page;
    const auto count = static_cast<uint16_t>(c.values.size());
    // The arguments are the values, the column count, the id for the first moved value, the
    // relation for the pointers and the stored-size threshold.
    const auto added = page.try_add_toasted(c.values, count, c.first_value_id, kToastRelation, c.threshold);
    ASSERT_TRUE(added.has_value());
    ASSERT_EQ(*added, page::AddStatus::kAdded);
    const auto items = page_items(page.data());
    ASSERT_EQ(items.size(), 1u);
    const std::string& tuple = items[0];
    // t_hoff at byte 22 gives where the data area starts; the null bitmap, if any, begins at byte
    // 23.
    const size_t hoff = static_cast<uint8_t>(tuple[22]);
    EXPECT_EQ(get16(tuple, 18), count) << "t_infomask2";
    EXPECT_EQ(get16(tuple, 20), c.infomask) << "t_infomask";
    EXPECT_EQ(tuple.substr(23, c.bitmap.size()), c.bitmap);
    EXPECT_EQ(tuple.substr(hoff), c.data);
    // The tuple is placed at the page's end, padded to 8 bytes: in the first case 24 header bytes
    // plus 22 data bytes make 46, padded 48, so upper is kSize - 48.
    EXPECT_EQ(page.upper(), RawPage::kSize - ((hoff + c.data.size() + 7) & ~size_t{7}));
  }
}

TEST(TryAddToastedTest, ReplacesExactlyTheCountedValues) {
  const Values values = {text(126), text(127), kNull, numeric(62), numeric(63), integer(1), text(0)};
  // Stored sizes of the variable-length values: 127, 131, 127 (126 data bytes, 1-byte header),
  // 132 (128 data bytes, 4-byte header) and 1; the integer never counts, nor the empty text,
  // which would have no chunk to point to.
  struct Case {
    uint64_t threshold;
    uint32_t count;
  } cases[] = {{0, 4}, {1, 4}, {2, 4}, {127, 4}, {128, 2}, {131, 2}, {132, 1}, {133, 0}};
  // A value counts when its stored size is at least the threshold. At 127 all four count; at 128
  // only 131 and 132 remain; at 133 none. The 1-byte empty text never counts, even at 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    EXPECT_EQ(toast::count_replaced(values, c.threshold), c.count);
  }
}

TEST(TryAddToastedTest, TupleThatDoesNotFitLeavesThePageUnchanged) {
  struct Case {
    const char* name;
    size_t before;  // text length of a plain tuple already on the page, 0 for none
    Values values;
    page::AddStatus expected;
  };
  Values wide;  // 90 values of 101 stored bytes, all below the threshold: 9090 bytes inline
  for (int i = 0; i < 90; ++i) wide.push_back(text(100));
  // Six pointers need 24 + 6 × 18 = 132 bytes, padded to 136, more than the 128 left. The wide row
  // moves nothing because every value is below 128, so it fails for want of space.
  const Case cases[] = {
      {"too wide even for an empty page: no free space, not TOAST", 0, wide, page::AddStatus::kNoFreeSpace},
      // 8000 + 24 + 4 bytes, padded 8032: 132 bytes free, room for 128 padded bytes and a line
      // pointer.
      {"pointer row of 24 + 4 + 18 bytes fits the rest", 8000, {integer(1), text(9000)}, page::AddStatus::kAdded},
      {"one more pointer does not",
       8000,
       {text(9000), text(9000), text(9000), text(9000), text(9000), text(9000)},
       page::AddStatus::kNoFreeSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPage page;
    if (c.before != 0) {
      const Values plain = {text(c.before)};
      ASSERT_EQ(page.try_add_without_ctid(plain, 1), page::AddStatus::kAdded);
    }
    // Copied before the attempt so that a refused add can be compared with the page byte for byte.
    const RawPage before = page.clone();
    const auto added = page.try_add_toasted(c.values, static_cast<uint16_t>(c.values.size()), 0, kToastRelation, 128);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(*added, c.expected);
    if (c.expected != page::AddStatus::kAdded) {
      EXPECT_EQ(std::memcmp(page.data(), before.data(), RawPage::kSize), 0);
    }
  }
}

TEST(ToastValueDataTest, IsTheDatumWithoutItsHeader) {
  std::string scratch;
  for (size_t words : {0u, 3u, 62u, 63u, 500u}) {
    SCOPED_TRACE(words);
    const PgObject value = *numeric(words);
    std::string datum(stored_size(value), '\0');
    Cursor cursor(reinterpret_cast<uint8_t*>(datum.data()), datum.size());
    ASSERT_TRUE(write_object(value, cursor).has_value());
    // The header is whatever write_object put before the numeric data, so the check holds for both
    // header lengths.
    const size_t header = datum.size() - types::numeric_data_length(value.numeric);
    EXPECT_EQ(toast::value_data(value, scratch), datum.substr(header));
  }
  const PgObject bytea = *bytes_of(Tag::kBytea, std::string("\0\x01\x02", 3));
  // For bytea the chunk data is just the value's bytes.
  EXPECT_EQ(toast::value_data(bytea, scratch), bytea.bytes);
}

// A TOASTed value of exactly 1 GiB would load but could never be read back (its pointer's
// raw size exceeds the server's largest datum, toast_server_test shows it): the limit refuses
// it. Measured on the size alone, so that no gigabyte needs to be allocated.
TEST(FieldLimitTest, RefusesFromOneGibibyte) {
  struct Case {
    uint64_t size;
    bool refused;
  } cases[] = {
      {0, false},
      {(uint64_t{1} << 30) - 1, false},  // MaxAllocSize: a text of 2^30 - 5 bytes
      {uint64_t{1} << 30, true},
      {(uint64_t{1} << 30) + 1, true},
      {uint64_t{1} << 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(pipeline::exceeds_field_limit(c.size), c.refused);
  }
}

// The chunk writer on its own: chunk tuples into the TOAST page, full pages over the channel.
class ToastChunkWriterTest : public ::testing::Test {
 protected:
  // Writes values of the given lengths as ids 0, 1, ...; returns the pages sent and the last one.
  std::vector<std::string> write(const std::vector<size_t>& lengths) {
    // Nothing receives until all writes are done, so a capacity of 100 holds every full page these
    // tests send.
    auto [sender, receiver] = sync::bounded<RawPage>(100);
    pipeline::ToastChunkBuilder writer;
    RawPage page;
    for (size_t id = 0; id < lengths.size(); ++id) {
      std::string data(lengths[id], '\0');
      // Bytes depend on both position and id, so a misplaced chunk or a swapped value changes the
      // joined result.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + id);
      values_.push_back(data);
      const auto written = writer.write(data, static_cast<uint32_t>(id), page, sender, csv::Record());
      EXPECT_TRUE(written.has_value()) << (written ? "" : support::error_chain(written.error()));
    }
    // Dropping the sender closes the channel, so the receive loop ends once the sent pages are
    // drained.
    sender.reset();
    std::vector<std::string> pages;
    while (auto sent = receiver.recv()) pages.emplace_back(reinterpret_cast<const char*>(sent->data()), RawPage::kSize);
    // The last, partly filled page is never sent; it is returned after the sent ones.
    pages.emplace_back(reinterpret_cast<const char*>(page.data()), RawPage::kSize);
    return pages;
  }

  std::vector<std::string> values_;
};

TEST_F(ToastChunkWriterTest, CutsIntoChunksOf1996Bytes) {
  const auto pages = write({5000});
  ASSERT_EQ(pages.size(), 1u);
  const auto items = page_items(pages[0]);
  ASSERT_EQ(items.size(), 3u);
  // Full chunk tuples are 24 header bytes, 4 for the id, 4 for the sequence and a 4-byte varlena
  // header before 1996 data bytes: 2032.
  const size_t sizes[] = {1996, 1996, 1008};
  std::string joined;
  for (size_t k = 0; k < items.size(); ++k) {
    SCOPED_TRACE(k);
    const auto row = read_chunk_row(items[k]);
    EXPECT_EQ(row.infomask2, 3);
    EXPECT_EQ(row.infomask, 0x0902);
    EXPECT_EQ(row.id, 0u);
    EXPECT_EQ(row.sequence, static_cast<int32_t>(k));
    EXPECT_FALSE(row.compressed);
    EXPECT_EQ(row.data.size(), sizes[k]);
    joined += row.data;
  }
  EXPECT_EQ(joined, values_[0]);
  EXPECT_EQ(items[0].size(), 2032u) << "a full chunk tuple";
}

// Four 2032-byte chunk tuples fill the first page and a fifth does not fit, so the first page is
// sent. The empty value, id 2, writes no chunk at all, which leaves two items on the second page.
TEST_F(ToastChunkWriterTest, FourFullChunksFillAPage) {
  // 5 full chunks, then a value of one 5-byte chunk (1-byte varlena header), then an empty one.
  const auto pages = write({5 * 1996, 5, 0});
  ASSERT_EQ(pages.size(), 2u);
  const auto first = page_items(pages[0]);
  const auto second = page_items(pages[1]);
  ASSERT_EQ(first.size(), 4u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(read_chunk_row(first[3]).sequence, 3);
  const auto fifth = read_chunk_row(second[0]);
  EXPECT_EQ(fifth.id, 0u);
  EXPECT_EQ(fifth.sequence, 4);
  const auto small = read_chunk_row(second[1]);
  EXPECT_EQ(small.id, 1u);
  EXPECT_EQ(small.sequence, 0);
  EXPECT_EQ(small.data, values_[1]);
  // 32 bytes of header and two integers, a 1-byte varlena header and 5 data bytes.
  EXPECT_EQ(second[1].size(), 32u + 1 + 5);
}

TEST_F(ToastChunkWriterTest, FullPageWithoutWriterIsPassRawPage) {
  auto [sender, receiver] = sync::bounded<RawPage>(1);
  // With the receiver gone, the first full page cannot be sent; 5 × 1996 bytes fill a page, so
  // write must return that failure as its error.
  receiver.reset();
  pipeline::ToastChunkBuilder writer;
  RawPage page;
  const auto written = writer.write(std::string(5 * 1996, 'x'), 0, page, sender, csv::Record());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(support::error_chain(written.error()),
            "Failed to pass MARL RawPage in writer internal channel.\nCaused by:\n  -> sending on a closed channel");
}

}  // namespace
}  // namespace tarn
