/*
 * Tests of RawPage. They cover the header of a new page, how tuples and their line pointers are
 * placed, and when an add is refused as needing TOAST or as lacking free space. They also check
 * that rows written directly or through a RowLayout get exactly the bytes of the general tuple
 * writer. The rest covers stamping a checksum and its refusals, the page error messages, and clone
 * and move. Most cases read raw header and line-pointer fields at fixed offsets and compare whole
 * 8192-byte pages, so a stray or missed write anywhere on the page fails a case.
 */
#include "tarn/src/format/page.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/checksums/page_checksum.h"
#include "support/errors/error.h"
#include "tarn/src/format/row_layout.h"
#include "tarn/src/format/tuple.h"

namespace tarn {
namespace {

using Tag = PgType::Kind;
using Bytes = std::vector<uint8_t>;
using Values = std::vector<std::optional<PgObject>>;

// Goes through memcpy so any offset can be read, aligned or not, in host byte order.
uint16_t get16(const RawPage& page, size_t offset) {
  uint16_t v;
  std::memcpy(&v, page.data() + offset, 2);
  return v;
}
uint32_t get32(const RawPage& page, size_t offset) {
  uint32_t v;
  std::memcpy(&v, page.data() + offset, 4);
  return v;
}
// Copies all RawPage::kSize bytes, so comparisons also cover the padding and the gap between
// pd_lower and pd_upper.
Bytes bytes_of(const RawPage& page) { return Bytes(page.data(), page.data() + RawPage::kSize); }

// One int column gives a 28-byte tuple: a 24-byte header with no null bitmap, then 4 data bytes.
Values one_integer(int32_t value) { return {PgObject::with_integer(Tag::kInteger, value)}; }

// A one-column text tuple of exactly `length` bytes (length >= 24 + 4 + 127): a 4-byte varlena
// header at data offset 0.
Values text_tuple_of_length(size_t length) {
  // Subtracts the 24-byte header and the 4-byte varlena header, so length 200 gives 172 't'
  // characters and a tuple of exactly 200 bytes.
  return {PgObject::with_bytes(Tag::kText, std::string(length - 24 - 4, 't'))};
}

// The column count is taken from the number of values. A call that fails outright, rather than
// refusing the tuple, is recorded as a test failure.
page::AddStatus add(RawPage& page, const Values& values) {
  const auto result = page.try_add_without_ctid(values, static_cast<uint16_t>(values.size()));
  EXPECT_TRUE(result.has_value());
  return result.value_or(page::AddStatus::kAdded);
}

TEST(RawPageTest, NewPageHeader) {
  const RawPage page;
  // The expected first 24 bytes, in little-endian order as the page stores them.
  const Bytes expected_header = {
      0,    0,    0, 0, 0, 0, 0, 0,  // pd_lsn
      0,    0,                       // pd_checksum
      0x04, 0x00,                    // pd_flags: PD_ALL_VISIBLE
      0x18, 0x00,                    // pd_lower 24
      0x00, 0x20,                    // pd_upper 8192
      0x00, 0x20,                    // pd_special 8192
      0x04, 0x20,                    // pd_pagesize_version 0x2004
      0,    0,    0, 0,              // pd_prune_xid 0: nothing to prune (1 would make the server dirty every page)
  };
  const Bytes all = bytes_of(page);
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 24), expected_header);
  EXPECT_EQ(Bytes(all.begin() + 24, all.end()), Bytes(RawPage::kSize - 24, 0));
  EXPECT_EQ(page.lower(), 24);
  EXPECT_EQ(page.upper(), 8192);
  EXPECT_EQ(page.free_space(), 8168u);
  EXPECT_EQ(page.item_count(), 0u);
  // The buffer must start on an 8-byte boundary, because tuple offsets are aligned to 8 relative
  // to it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(page.data()) % 8, 0u);
}

// Buffers of dropped pages are reused: a new page must still be a clean one, whatever the
// pages before it held.
TEST(RawPageTest, NewPagesAreCleanAfterFullPagesWereDropped) {
  // The reference bytes are taken before any page has been filled, so they cannot pick up
  // leftovers.
  const Bytes clean = bytes_of(RawPage());
  for (int round = 0; round < 3; ++round) {
    // Each round allocates 300 pages, fills them and drops them at the end of the loop body, so
    // later pages may get the same buffers back.
    std::vector<RawPage> pages(300);
    for (RawPage& page : pages) {
      while (add(page, text_tuple_of_length(200)) == page::AddStatus::kAdded) {
      }
      // Byte 9 lies in pd_checksum at offsets 8 and 9. A reused buffer that was not cleared would
      // show it.
      page.data()[9] = 0xEE;  // a stamped checksum
    }
  }
  for (int i = 0; i < 300; ++i) ASSERT_EQ(bytes_of(RawPage()), clean) << i;
}

TEST(RawPageTest, PruneXidStaysZeroAfterAdds) {
  RawPage page;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(add(page, one_integer(i)), page::AddStatus::kAdded);
  // pd_prune_xid sits at offsets 20 to 23 of the header.
  EXPECT_EQ(get32(page, 20), 0u);
}

TEST(RawPageTest, FirstTupleAndLinePointer) {
  RawPage page;
  ASSERT_EQ(add(page, one_integer(0x11223344)), page::AddStatus::kAdded);
  // 28 bytes padded to 32 go below the page end: 8192 - 32 = 8160. pd_lower grows by one 4-byte
  // line pointer, from 24 to 28.
  EXPECT_EQ(page.upper(), 8160);
  EXPECT_EQ(page.lower(), 28);
  // The line pointer word holds lp_off in bits 0 to 14, lp_flags 1 (LP_NORMAL) in bits 15 and 16,
  // giving 0x8000, and lp_len from bit 17.
  EXPECT_EQ(get32(page, 24), 8160u | 0x8000u | (28u << 17));
  // 0x0900 is HEAP_XMIN_COMMITTED (0x0100) plus HEAP_XMAX_INVALID (0x0800).
  EXPECT_EQ(get16(page, 8160 + 20), 0x0900) << "t_infomask";
  // The datum starts at t_hoff 24, right after the header, because there is no null bitmap.
  EXPECT_EQ(get32(page, 8160 + 24), 0x11223344u);
  EXPECT_EQ(Bytes(page.data() + 8160 + 28, page.data() + 8192), Bytes(4, 0)) << "padding after the tuple";
}

TEST(RawPageTest, TuplesGoDownwardsOnEightByteBoundaries) {
  RawPage page;
  // Lengths 161 and 171 are not multiples of 8, so the padding rule is exercised both between
  // tuples and below the first one.
  const std::vector<size_t> lengths = {28, 200, 161, 1000, 171};
  for (size_t length : lengths) {
    const Values values = length == 28 ? one_integer(1) : text_tuple_of_length(length);
    ASSERT_EQ(add(page, values), page::AddStatus::kAdded);
  }
  ASSERT_EQ(page.item_count(), lengths.size());
  size_t top = RawPage::kSize;
  for (size_t k = 0; k < lengths.size(); ++k) {
    SCOPED_TRACE(k);
    const uint32_t word = get32(page, 24 + 4 * k);
    const size_t offset = word & 0x7FFF;
    EXPECT_EQ((word >> 15) & 3, 1u) << "LP_NORMAL";
    EXPECT_EQ(word >> 17, lengths[k]);
    EXPECT_EQ(offset % 8, 0u);
    // Each tuple starts at the previous start less its length rounded up to 8. For example, 161
    // rounds to 168.
    EXPECT_EQ(offset, top - ((lengths[k] + 7) & ~size_t{7}));
    // The padding between this tuple's end and the previous tuple must be zero.
    EXPECT_EQ(Bytes(page.data() + offset + lengths[k], page.data() + top), Bytes(top - offset - lengths[k], 0));
    top = offset;
  }
  EXPECT_EQ(page.upper(), top);
  EXPECT_EQ(page.lower(), 24 + 4 * lengths.size());
}

TEST(RawPageTest, PlainStorageLimitAndFreeSpace) {
  struct Case {
    const char* name;
    size_t first;   // length of a tuple added before, 0 for none
    size_t length;  // length of the tuple offered
    page::AddStatus expected;
    uint16_t lower;
    uint16_t upper;
  };
  // The plain limit applies to the padded length: a tuple padded to more than 8160 bytes needs
  // TOAST even when the page is empty. An 8160-byte tuple plus its line pointer takes all 8168
  // free bytes.
  const Case cases[] = {
      {"padded 8160 fills an empty page", 0, 8160, page::AddStatus::kAdded, 28, 32},
      {"8153 pads to 8160", 0, 8153, page::AddStatus::kAdded, 28, 32},
      {"8161 pads to 8168: TOAST", 0, 8161, page::AddStatus::kToastRequired, 24, 8192},
      {"8168 bytes: TOAST", 0, 8168, page::AddStatus::kToastRequired, 24, 8192},
      {"oversized is TOAST, not no-free-space", 8000, 8200, page::AddStatus::kToastRequired, 28, 192},
      // After an 8000-byte tuple: lower 28, upper 192, 164 bytes free = 160 + 4.
      {"exactly the rest", 8000, 160, page::AddStatus::kAdded, 32, 32},
      {"eight bytes too many", 8000, 161, page::AddStatus::kNoFreeSpace, 28, 192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPage page;
    if (c.first != 0) {
      ASSERT_EQ(add(page, text_tuple_of_length(c.first)), page::AddStatus::kAdded);
    }
    const Bytes before = bytes_of(page);
    EXPECT_EQ(add(page, text_tuple_of_length(c.length)), c.expected);
    EXPECT_EQ(page.lower(), c.lower);
    EXPECT_EQ(page.upper(), c.upper);
    // On any refusal, pd_lower, pd_upper and every other byte must stay as they were.
    if (c.expected != page::AddStatus::kAdded) {
      EXPECT_EQ(bytes_of(page), before) << "a refused tuple changes nothing";
    }
  }
}

TEST(RawPageTest, FillsUntilNoFreeSpace) {
  RawPage page;
  size_t added = 0;
  while (add(page, one_integer(static_cast<int32_t>(added))) == page::AddStatus::kAdded) ++added;
  // Each 28-byte tuple takes 32 bytes plus a 4-byte line pointer: 8168 / 36 = 226, 32 left.
  EXPECT_EQ(added, 226u);
  // 226 tuples of 36 bytes each use 8136 bytes, leaving 32: less than 32 + 4, so the next add is
  // refused.
  EXPECT_EQ(page.item_count(), 226u);
  EXPECT_EQ(page.free_space(), 32u);
  // Tuples are placed downwards, so the last one added (value 225) is at pd_upper. Its int datum
  // is at tuple offset 24.
  EXPECT_EQ(get32(page, page.upper() + 24), 225u) << "the last tuple is the lowest one";
}

TEST(RawPageTest, NullsAndManyColumns) {
  RawPage page;
  // Twelve columns, all NULL except column 3. That forces a 2-byte null bitmap.
  Values values(12);
  values[3] = PgObject::with_integer(Tag::kBigInt, -1);
  ASSERT_EQ(add(page, values), page::AddStatus::kAdded);
  // t_hoff 32 (12 columns with a NULL), bigint at data offset 0: 40 bytes.
  EXPECT_EQ(get32(page, 24) >> 17, 40u);
  // The low bits of t_infomask2 hold the number of attributes.
  EXPECT_EQ(get16(page, page.upper() + 18), 12) << "t_infomask2";
  // The header plus bitmap is 23 + 2 = 25 bytes, rounded up to 8 gives 32.
  EXPECT_EQ(page.data()[page.upper() + 22], 32);
  // The bitmap marks non-NULL columns. Only column 3 is present, so the first byte is bit 3, 0x08,
  // and the second byte, for columns 8 to 11, is 0.
  EXPECT_EQ(page.data()[page.upper() + 23], 0x08);
  EXPECT_EQ(page.data()[page.upper() + 24], 0x00);
}

// The null bitmap has room for the server's 1600 columns. A wider row (which no loader
// configuration lets through) is refused by both writers that build a bitmap, page unchanged.
TEST(RawPageTest, RowsWiderThanTheColumnLimitAreRefused) {
  // 1601 is one past the server's column limit. 4000 also checks a width far beyond it.
  for (const size_t columns : {size_t{1601}, size_t{4000}}) {
    SCOPED_TRACE(columns);
    Values values(columns);
    values[0] = PgObject::with_integer(Tag::kInteger, 1);
    RawPage page;
    const uint16_t count = static_cast<uint16_t>(columns);
    EXPECT_FALSE(page.try_add_without_ctid(values, count).has_value());
    // The TOAST writer must refuse the same row width as the plain writer.
    EXPECT_FALSE(page.try_add_toasted(values, count, 0, 1, 128).has_value());
    EXPECT_EQ(page.item_count(), 0u);
  }
  // The widest row allowed must still be accepted. Its last column being non-NULL makes the bitmap
  // reach its full length.
  Values widest(heap::MaxHeapAttributeNumber);
  widest.back() = PgObject::with_integer(Tag::kInteger, 1);
  RawPage page;
  EXPECT_EQ(add(page, widest), page::AddStatus::kAdded);
}

// Rows of fixed-width values and plain byte strings are written straight into the page; the
// bytes must be exactly those of the general tuple writer, for every variant, every alignment
// after every other, and both varlena header forms.
TEST(RawPageTest, DirectRowsMatchTheGeneralTupleWriter) {
  // Every variant field is set to a nonzero value, so whichever field a kind reads, a wrong read
  // shows up in the bytes.
  auto object = [](Tag tag, int64_t integer) {
    PgObject o = PgObject::with_integer(tag, integer);
    o.real = -1.5f;
    o.double_precision = 664.605751;
    o.zone = -3600;
    for (size_t i = 0; i < o.uuid.size(); ++i) o.uuid[i] = static_cast<uint8_t>(0xA0 + i);
    return o;
  };
  auto text = [](Tag tag, size_t length) { return PgObject::with_bytes(tag, std::string(length, 'x')); };
  PgObject numeric = object(Tag::kNumeric, 0);
  numeric.numeric.digits = {12, 3456};
  numeric.numeric.weight = 1;
  numeric.numeric.dscale = 2;
  const std::vector<std::pair<const char*, Values>> rows = {
      {"the metrics row",
       {object(Tag::kInteger, 42), object(Tag::kTimestamp, 759'926'400'509'651), object(Tag::kDoublePrecision, 0),
        text(Tag::kText, 19)}},
      {"every fixed width after a 1-byte value", {object(Tag::kBool, 1),        object(Tag::kSmallInt, -2),
                                                  object(Tag::kBool, 0),        object(Tag::kInteger, -3),
                                                  object(Tag::kBool, 1),        object(Tag::kBigInt, -4),
                                                  object(Tag::kBool, 1),        object(Tag::kReal, 0),
                                                  object(Tag::kBool, 1),        object(Tag::kOid, 4'000'000'000),
                                                  object(Tag::kBool, 1),        object(Tag::kDate, -10957),
                                                  object(Tag::kBool, 1),        object(Tag::kTime, 1),
                                                  object(Tag::kBool, 1),        object(Tag::kTimeTz, 7),
                                                  object(Tag::kBool, 1),        object(Tag::kUUID, 0),
                                                  object(Tag::kSmallSerial, 5), object(Tag::kSerial, 6),
                                                  object(Tag::kBigSerial, 7)}},
      {"byte strings at the header boundary and empty",
       {object(Tag::kBool, 1), text(Tag::kVarchar, 126), object(Tag::kBool, 0), text(Tag::kVarcharN, 127),
        text(Tag::kCharN, 0), text(Tag::kXml, 300), text(Tag::kBytea, 1), object(Tag::kBigInt, 9)}},
      {"a numeric goes the general way", {object(Tag::kInteger, 1), numeric, text(Tag::kText, 5)}},
      {"a NULL goes the general way", {object(Tag::kInteger, 1), std::nullopt, text(Tag::kText, 200)}},
  };
  for (const auto& [name, values] : rows) {
    SCOPED_TRACE(name);
    const auto columns = static_cast<uint16_t>(values.size());
    // The reference bytes come from the general writer, and it must fill the buffer exactly:
    // header, bitmap and data lengths have to agree.
    const TupleHeader header = TupleHeader::without_ctid(values, columns);
    Bytes expected(header.hoff + tuple_data_length(values));
    Cursor cursor(expected.data(), expected.size());
    ASSERT_TRUE(write_tuple(header, values, cursor).has_value());
    ASSERT_EQ(cursor.remaining(), 0u);

    RawPage page;
    // With one 28-byte tuple at 8160, the row under test gets the second line pointer, at offset
    // 28. Its start is 8160 less its padded length.
    ASSERT_EQ(add(page, one_integer(1)), page::AddStatus::kAdded);  // the row is not the first
    ASSERT_EQ(add(page, values), page::AddStatus::kAdded);
    const uint32_t word = get32(page, 28);
    const size_t offset = word & 0x7FFF;
    ASSERT_EQ(word >> 17, expected.size());
    EXPECT_EQ(offset, 8160 - ((expected.size() + 7) & ~size_t{7}));
    EXPECT_EQ(Bytes(page.data() + offset, page.data() + offset + expected.size()), expected);
  }
}

// The layout of a table whose columns have the kinds of `values` (text where a value is NULL).
RowLayout layout_of(const Values& values) {
  // One column per value, of that value's kind. Nothing about the column's name or other
  // properties matters to the placement.
  TupleDescription columns;
  for (const auto& value : values) {
    ColumnDescription column;
    column.name = "c";
    // A NULL carries no kind, so its column is taken to be text.
    column.pg_type.kind = value ? value->kind : Tag::kText;
    columns.columns.push_back(column);
  }
  return RowLayout(columns);
}

// A row placed through its table's layout is placed exactly as the type table places it: the
// same outcome and the same page bytes, row after row until the page is full, for rows the
// layout writes itself and for every row it hands to the general writers.
TEST(RawPageTest, RowLayoutGivesTheSameOutcomesAndBytes) {
  auto text = [](Tag tag, size_t length) { return PgObject::with_bytes(tag, std::string(length, 'x')); };
  PgObject timetz = PgObject::with_integer(Tag::kTimeTz, 7);
  timetz.zone = -3600;
  PgObject numeric = PgObject::with_integer(Tag::kNumeric, 0);
  numeric.numeric.digits = {12, 3456};
  numeric.numeric.weight = 1;
  const std::vector<std::pair<const char*, Values>> rows = {
      {"the metrics row",
       {PgObject::with_integer(Tag::kInteger, 42), PgObject::with_integer(Tag::kTimestamp, 7),
        PgObject::with_integer(Tag::kDoublePrecision, 0), text(Tag::kText, 19)}},
      {"alignments after 1-byte values and short texts",
       {PgObject::boolean(true), text(Tag::kVarchar, 3), PgObject::with_integer(Tag::kBigInt, -4), text(Tag::kText, 0),
        PgObject::with_integer(Tag::kSmallInt, 5), timetz, text(Tag::kCharN, 126), PgObject::boolean(false),
        PgObject::boolean(true), text(Tag::kBytea, 127), PgObject::with_integer(Tag::kInteger, 9)}},
      {"a NULL", {PgObject::with_integer(Tag::kInteger, 1), std::nullopt, text(Tag::kText, 200)}},
      {"a numeric", {PgObject::with_integer(Tag::kInteger, 1), numeric}},
      {"a compressed bytea", {PgObject::compressed_bytea(std::string(40, 'z')), PgObject::boolean(true)}},
      {"a row for TOAST", {PgObject::with_integer(Tag::kInteger, 1), text(Tag::kText, 9000)}},
      {"a row for TOAST, its first value alone too long", {text(Tag::kText, 70000), text(Tag::kText, 70000)}},
      {"the largest plain row", {text(Tag::kText, 8168 - 24 - 4 - 1)}},
  };
  for (const auto& [name, values] : rows) {
    SCOPED_TRACE(name);
    const RowLayout layout = layout_of(values);
    RawPage by_type;
    RawPage by_layout;
    // The same row goes onto both pages until the first refusal, or 1000 adds. So the agreement
    // covers filling the page and the kind of refusal that ends it.
    for (int n = 0; n < 1000; ++n) {
      const auto expected = by_type.try_add_without_ctid(values, static_cast<uint16_t>(values.size()));
      const auto got = by_layout.try_add_without_ctid(values, layout);
      // The call must not fail on either page. The outcome is compared next.
      ASSERT_TRUE(expected.has_value() && got.has_value());
      ASSERT_EQ(*got, *expected) << "row " << n;
      ASSERT_EQ(bytes_of(by_layout), bytes_of(by_type)) << "row " << n;
      if (*got != page::AddStatus::kAdded) break;
    }
  }
  // A row whose values are of other kinds than the layout's columns is still written by its
  // values' kinds.
  const Values row = {PgObject::with_integer(Tag::kBigInt, -1), text(Tag::kText, 5)};
  RawPage by_type;
  RawPage by_layout;
  ASSERT_EQ(by_type.try_add_without_ctid(row, 2), page::AddStatus::kAdded);
  // The layout says integer and text, but the row holds bigint and text. The bytes must follow the
  // values, as they do by type alone.
  ASSERT_EQ(by_layout.try_add_without_ctid(row, layout_of({PgObject::with_integer(Tag::kInteger, 0), std::nullopt})),
            page::AddStatus::kAdded);
  EXPECT_EQ(bytes_of(by_layout), bytes_of(by_type));
}

TEST(RawPageTest, SetChecksum) {
  RawPage page;
  ASSERT_EQ(add(page, one_integer(5)), page::AddStatus::kAdded);
  // Block 131072 checks a block number above 16 bits. The checksum is recomputed for each block on
  // the same page.
  for (uint32_t block : {0u, 1u, 131072u}) {
    SCOPED_TRACE(block);
    ASSERT_TRUE(page.set_checksum(block).has_value());
    const uint16_t stored = get16(page, 8);
    // The stored checksum must be nonzero, and it must equal the support library's value for this
    // page and block.
    EXPECT_NE(stored, 0);
    EXPECT_EQ(stored, checksums::page_checksum(page.data(), block));
  }
  // The same page bytes give different checksums at blocks 0 and 1, so the block number is mixed
  // in.
  EXPECT_NE(checksums::page_checksum(page.data(), 0), checksums::page_checksum(page.data(), 1));
}

TEST(RawPageTest, SetChecksumRefusals) {
  struct Case {
    const char* name;
    size_t offset;
    uint16_t value;
    checksums::Error::Kind kind;
  };
  // Writing pd_upper 0 at offset 14 makes the page look new. Writing 0x2008 at offset 18 changes
  // the layout version, which the checksum code refuses.
  const Case cases[] = {
      {"upper 0", 14, 0, checksums::Error::Kind::kNewPage},
      {"layout version 8", 18, 0x2008, checksums::Error::Kind::kBlockVersionMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPage page;
    std::memcpy(page.data() + c.offset, &c.value, 2);
    const Bytes before = bytes_of(page);
    const auto result = page.set_checksum(3);
    ASSERT_FALSE(result.has_value());
    // The page error wraps the checksum error as its source, and that source's kind tells the two
    // refusals apart.
    EXPECT_EQ(result.error().kind(), page::Error::Kind::kChecksumCalculation);
    EXPECT_EQ(result.error().message(), "Checksum calculation error");
    ASSERT_NE(result.error().source(), nullptr);
    const auto* source = dynamic_cast<const checksums::Error*>(result.error().source());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->kind(), c.kind);
    // A refused checksum leaves pd_checksum and every other byte unchanged.
    EXPECT_EQ(bytes_of(page), before);
  }
}

TEST(PageErrorTest, Messages) {
  EXPECT_EQ(page::Error::no_free_space().message(), "Not enough free space to fit the data");
  EXPECT_EQ(page::Error::toast_required().message(), "Data is too large for the plain storage");
  EXPECT_EQ(page::to_error(page::AddStatus::kNoFreeSpace).kind(), page::Error::Kind::kNoFreeSpace);
  EXPECT_EQ(page::to_error(page::AddStatus::kToastRequired).kind(), page::Error::Kind::kToastRequired);
  EXPECT_EQ(page::Error::toast_required().source(), nullptr);
  // error_chain prints the outer message, then each source after "Caused by:".
  EXPECT_EQ(support::error_chain(page::Error::checksum_calculation(checksums::Error::block_version_mismatch())),
            "Checksum calculation error\nCaused by:\n  -> Possibly encrypted block");
}

TEST(RawPageTest, CloneIsIndependentAndMoveTransfersTheBuffer) {
  RawPage page;
  ASSERT_EQ(add(page, one_integer(1)), page::AddStatus::kAdded);
  // The clone gets its own buffer, so adding to the copy leaves the original with one item.
  RawPage copy = page.clone();
  EXPECT_EQ(bytes_of(copy), bytes_of(page));
  ASSERT_EQ(add(copy, one_integer(2)), page::AddStatus::kAdded);
  EXPECT_EQ(page.item_count(), 1u);
  const uint8_t* buffer = copy.data();
  RawPage moved = std::move(copy);
  // Moving hands over the same buffer pointer, with the items the copy held.
  EXPECT_EQ(moved.data(), buffer);
  EXPECT_EQ(moved.item_count(), 2u);
}

}  // namespace
}  // namespace tarn
