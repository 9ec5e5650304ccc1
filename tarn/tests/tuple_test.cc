/*
 * Checks how a row of optional values becomes a heap tuple: the fixed header fields, the NULL
 * bitmap, t_hoff with its zero padding, and the alignment and padding of each datum in the data
 * area. Most tests measure a tuple with TupleHeader::without_ctid and tuple_data_length, write it
 * with write_tuple into exactly that many bytes, and read fields back at fixed offsets. Further
 * tests cover a write area that is too short, write_object's offset tracking, the
 * DisplayLargeTuple text and the LoadTupleError message.
 */
#include "tarn/src/format/tuple.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/src/format/serialize.h"
#include "tarn/src/format/tuple_display.h"

namespace tarn {
namespace {

using Tag = PgType::Kind;
using Bytes = std::vector<uint8_t>;
using Values = std::vector<std::optional<PgObject>>;

std::optional<PgObject> integer(Tag tag, int64_t value) { return PgObject::with_integer(tag, value); }
std::optional<PgObject> text(std::string value) { return PgObject::with_bytes(Tag::kText, std::move(value)); }
std::optional<PgObject> boolean(bool value) { return PgObject::boolean(value); }
// An empty optional is a SQL NULL; it carries no type and takes no data bytes.
const std::optional<PgObject> kNull;

// Reads through memcpy in native byte order, so unaligned offsets such as 18 and 20 are fine.
uint16_t get16(const Bytes& b, size_t offset) {
  uint16_t v;
  std::memcpy(&v, b.data() + offset, 2);
  return v;
}
uint32_t get32(const Bytes& b, size_t offset) {
  uint32_t v;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// The tuple as the page writes it: measured, then written into exactly that many bytes.
Bytes build(const Values& values) {
  const TupleHeader header = TupleHeader::without_ctid(values, static_cast<uint16_t>(values.size()));
  // Filling with 0xEE makes any byte the writer skipped show up as nonzero in the comparisons.
  Bytes out(header.hoff + tuple_data_length(values), 0xEE);
  Cursor cursor(out.data(), out.size());
  EXPECT_TRUE(write_tuple(header, values, cursor).has_value());
  // Nothing left proves the measured length and the bytes written agree.
  EXPECT_EQ(cursor.remaining(), 0u);
  return out;
}

TEST(TupleLayoutTest, HeaderFlagsBitmapAndLength) {
  struct Case {
    const char* name;
    Values values;
    uint16_t infomask;
    uint8_t hoff;
    Bytes bitmap;
    size_t length;
  };
  // 0x0900 is always present; a NULL adds 0x01 and a non-NULL text adds 0x02. Bitmap bits run from
  // the lowest bit, one per column, set when the value is present: {1, NULL, 3} gives 0b101 =
  // 0x05. For bool then bigint, 24 + 1 + 7 padding + 8 = 40.
  const Case cases[] = {
      {"single integer", {integer(Tag::kInteger, 7)}, 0x0900, 24, {}, 28},
      {"bool and bigint", {boolean(true), integer(Tag::kBigInt, 1)}, 0x0900, 24, {}, 40},
      {"second of three NULL", {integer(Tag::kInteger, 1), kNull, integer(Tag::kInteger, 3)}, 0x0901, 24, {0x05}, 32},
      {"NULL beside text", {text("a"), kNull, integer(Tag::kSmallInt, 3)}, 0x0903, 24, {0x05}, 28},
      {"NULL text does not count as variable width", {integer(Tag::kInteger, 1), kNull}, 0x0901, 24, {0x01}, 28},
      {"nine NULLs", Values(9), 0x0901, 32, {0x00, 0x00}, 32},
      {"eight with a NULL",
       {kNull, boolean(true), boolean(true), boolean(true), boolean(true), boolean(true), boolean(true), boolean(true)},
       0x0901,
       24,
       {0xFE},
       31},
      {"ninth NULL",
       {boolean(true), boolean(true), boolean(true), boolean(true), boolean(true), boolean(true), boolean(true),
        boolean(true), kNull},
       0x0901,
       32,
       {0xFF, 0x00},
       40},
      {"text only", {text("hello")}, 0x0902, 24, {}, 30},
      {"no columns", {}, 0x0900, 24, {}, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tuple = build(c.values);
    ASSERT_EQ(tuple.size(), c.length);
    // without_ctid leaves the item pointer at zero; the writer stamps it later.
    EXPECT_EQ(get32(tuple, 0), 1u) << "xmin";
    EXPECT_EQ(get32(tuple, 4), 0u) << "xmax";
    EXPECT_EQ(get32(tuple, 8), 1u) << "cid";
    EXPECT_EQ(Bytes(tuple.begin() + 12, tuple.begin() + 18), Bytes(6, 0)) << "item pointer";
    EXPECT_EQ(get16(tuple, 18), c.values.size()) << "attribute count";
    EXPECT_EQ(get16(tuple, 20), c.infomask);
    EXPECT_EQ(tuple[22], c.hoff);
    EXPECT_EQ(Bytes(tuple.begin() + 23, tuple.begin() + 23 + c.bitmap.size()), c.bitmap);
    // Bytes between the bitmap and t_hoff must be zero, not the 0xEE fill.
    EXPECT_EQ(Bytes(tuple.begin() + 23 + c.bitmap.size(), tuple.begin() + c.hoff),
              Bytes(c.hoff - 23 - c.bitmap.size(), 0))
        << "zero padding up to t_hoff";
  }
}

TEST(TupleLayoutTest, HeaderLengthByColumnCount) {
  struct Case {
    size_t columns;
    uint8_t hoff;
  };
  // 23 + ceil(n / 8) rounded up to 8; the same without NULLs is always 24.
  for (const Case& c : {Case{1, 24}, Case{8, 24}, Case{9, 32}, Case{72, 32}, Case{73, 40}, Case{1600, 224}}) {
    SCOPED_TRACE(c.columns);
    // Default-constructed values are all NULL, so a bitmap is present.
    Values values(c.columns);
    EXPECT_EQ(TupleHeader::without_ctid(values, static_cast<uint16_t>(c.columns)).hoff, c.hoff);
    for (auto& v : values) v = boolean(true);
    EXPECT_EQ(TupleHeader::without_ctid(values, static_cast<uint16_t>(c.columns)).hoff, 24);
  }
}

TEST(TupleLayoutTest, DataPlacementAndPadding) {
  struct Case {
    const char* name;
    Values values;
    Bytes data;  // the data area after t_hoff
  };
  PgObject uuid;
  uuid.kind = Tag::kUUID;
  uuid.uuid.fill(0xAB);
  // A timetz is an 8-byte time followed by a 4-byte zone, aligned on 8.
  PgObject tz = PgObject::with_integer(Tag::kTimeTz, 2);
  tz.zone = 3;
  // A short text takes a one-byte header (length + 1) << 1 | 1: "0123456789" gives 11 << 1 | 1 =
  // 0x17, "ab" gives 0x07. Neither it nor a uuid is aligned, while an integer after "ab" at offset
  // 3 gets one padding byte.
  const Case cases[] = {
      {"bigint after bool",
       {boolean(true), integer(Tag::kBigInt, 2)},
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
      {"short text after bool: no padding",
       {boolean(true), text("0123456789")},
       {1, 0x17, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
      {"uuid after bool: unaligned",
       {boolean(true), std::optional<PgObject>(uuid)},
       {1, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}},
      {"smallint after bool", {boolean(false), integer(Tag::kSmallInt, -1)}, {0, 0, 0xFF, 0xFF}},
      {"timetz after smallint: aligned on 8, 12 bytes",
       {integer(Tag::kSmallInt, 1), std::optional<PgObject>(tz)},
       {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
      {"NULL takes no space", {boolean(true), kNull, integer(Tag::kInteger, 5)}, {1, 0, 0, 0, 5, 0, 0, 0}},
      {"integer after short text", {text("ab"), integer(Tag::kInteger, 9)}, {0x07, 'a', 'b', 0, 9, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tuple = build(c.values);
    // tuple[22] is t_hoff, where the data area starts.
    EXPECT_EQ(Bytes(tuple.begin() + tuple[22], tuple.end()), c.data);
  }
  // A 200-byte text after a bool: three zero bytes, then the 4-byte header.
  const Bytes tuple = build({boolean(true), text(std::string(200, 'x'))});
  Bytes expected(4 + 4 + 200, 'x');
  const uint8_t head[8] = {1, 0, 0, 0, 0x30, 0x03, 0x00, 0x00};  // header (200 + 4) << 2
  std::memcpy(expected.data(), head, sizeof head);
  EXPECT_EQ(Bytes(tuple.begin() + 24, tuple.end()), expected);
  // 24 header bytes, the bool with 3 padding bytes, then 4 + 200.
  EXPECT_EQ(tuple.size(), 24u + 4 + 204);
}

TEST(TupleWriteTest, ShortAreaFails) {
  const Values values = {integer(Tag::kInteger, 1), text("abcdef")};
  const TupleHeader header = TupleHeader::without_ctid(values, 2);
  // 24 + 4 + 7 = 35 bytes; every shorter area, whether it ends before, at or inside the header or
  // inside a datum, fails the same way.
  const size_t length = header.hoff + tuple_data_length(values);
  for (size_t area : {size_t{0}, size_t{10}, size_t{24}, size_t{27}, length - 1}) {
    SCOPED_TRACE(area);
    Bytes out(area);
    Cursor cursor(out.data(), out.size());
    const auto result = write_tuple(header, values, cursor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "failed to write whole buffer");
  }
}

TEST(TupleWriteTest, WriteObjectAdvancesOffsetPastPadding) {
  Bytes out(16, 0xEE);
  Cursor cursor(out.data(), out.size());
  size_t offset = 1;
  // Starting at offset 1, the integer is aligned to 4: three zero padding bytes go into the
  // cursor, then the four value bytes, so offset ends at 1 + 3 + 4 = 8.
  ASSERT_TRUE(Tuple::write_object(*integer(Tag::kInteger, 0x01020304), offset, cursor).has_value());
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(cursor.remaining(), 16u - 7);
  // The padding is written as zeros, not skipped, and the value is little-endian.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 7), Bytes({0, 0, 0, 4, 3, 2, 1}));
}

TEST(DisplayLargeTupleTest, Text) {
  PgObject numeric;
  numeric.kind = Tag::kNumeric;
  numeric.numeric.digits = {1, 5000};
  const Values values = {integer(Tag::kInteger, 258), kNull, text(std::string(21, 'A')),
                         std::optional<PgObject>(numeric), text("")};
  // Each field shows at most its first 20 bytes, then ", ... "; a NULL shows no field number. 258
  // shows as [2, 1, 0, 0], and the numeric's digits 1 and 5000 as 16-bit little-endian words [1,
  // 0, 136, 19].
  EXPECT_EQ(DisplayLargeTuple{values}.to_string(),
            "{\n"
            "\t field #0, integer, 4 bytes: [2, 1, 0, 0]\n"
            "\tNULL\n"
            "\t field #2, text, 21 bytes: [65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, 65, "
            "65, ... ]\n"
            "\t field #3, numeric, 4 bytes: [1, 0, 136, 19]\n"
            "\t field #4, text, 0 bytes: []\n"
            "}\n");
  // Formatting through fmt gives the same text as to_string.
  EXPECT_EQ(fmt::format("{}", DisplayLargeTuple{Values{}}), "{\n}\n");
  const Values twenty = {text(std::string(20, 'B'))};
  // Exactly 20 bytes are shown in full, with no ellipsis.
  EXPECT_EQ(DisplayLargeTuple{twenty}.to_string(),
            "{\n\t field #0, text, 20 bytes: [66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, 66, "
            "66, 66]\n}\n");
}

TEST(LoadTupleErrorTest, Message) {
  // The error has a fixed message and no underlying cause.
  EXPECT_EQ(LoadTupleError().message(), "There are some problems with converting into Tuple.");
  EXPECT_EQ(LoadTupleError().source(), nullptr);
}

}  // namespace
}  // namespace tarn
