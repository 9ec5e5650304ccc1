/*
 * Checks the datum serializer against exact byte images: the varlena header forms, `write_object`
 * for each `PgType` kind, its behaviour when the destination area is too short, the header-free
 * payloads from `bytes`, the sizes from `uncompressed_size`, and the per-kind table of lengths and
 * display names. Small builders make `PgObject` values of each kind, and `hex` turns spaced hex
 * text into expected bytes. The `write` helper sizes its area with `stored_size` and requires
 * `write_object` to fill it exactly, so every datum case also checks that measure and writer
 * agree. Death tests cover the sizes and compressed headers that must abort.
 */
#include "tarn/src/format/serialize.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tarn/src/format/cursor.h"
#include "tarn/src/format/numeric_bytes.h"
#include "tarn/src/format/varlena.h"
#include "tarn/value.h"

namespace tarn {
namespace {

using Tag = PgType::Kind;
using Bytes = std::vector<uint8_t>;

// Reads two hex digits at every third position, so "01 FF" gives {0x01, 0xFF}. Each pair must be
// followed by exactly one separator for the offsets to line up. The i + 1 < size bound ignores a
// lone trailing character, and an empty string yields no bytes.
Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Takes the characters as raw bytes; used for the payload part of text-like datums after their
// header.
Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Takes `a` by value so it can append in place and return it; used to put a header in front of a
// payload.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The integer builder stores every integer kind in one int64 field. Narrowing to 2, 4 or 8 bytes
// is the writer's job: smallint -2 must come out as two bytes FE FF.
PgObject integer(Tag tag, int64_t value) { return PgObject::with_integer(tag, value); }
PgObject text(Tag tag, std::string value) { return PgObject::with_bytes(tag, std::move(value)); }

PgObject numeric(std::vector<int16_t> digits, int16_t weight, uint16_t dscale,
                 NumericSign sign = NumericSign::kPositive, Tag tag = Tag::kNumeric) {
  PgObject object;
  object.kind = tag;
  object.numeric = NumericData{std::move(digits), weight, dscale, sign};
  return object;
}

PgObject real(float value) {
  PgObject object;
  object.kind = Tag::kReal;
  object.real = value;
  return object;
}

PgObject double_precision(double value) {
  PgObject object;
  object.kind = Tag::kDoublePrecision;
  object.double_precision = value;
  return object;
}

// The time goes in the integer field and the zone offset in `zone`. The expected images show the
// 8-byte time first and the 4-byte zone after it.
PgObject time_tz(int64_t micros, int32_t zone) {
  PgObject object = integer(Tag::kTimeTz, micros);
  object.zone = zone;
  return object;
}

// Uses the distinct bytes A0..AF so that any reordering or truncation shows up in the comparison.
PgObject uuid() {
  PgObject object;
  object.kind = Tag::kUUID;
  for (size_t i = 0; i < 16; ++i) object.uuid[i] = static_cast<uint8_t>(0xA0 + i);
  return object;
}

// Writes into an area of exactly the measured size; the whole area must be used.
Bytes write(const PgObject& object) {
  // Fills the area with 0xEE rather than zero, so a byte the writer skips cannot pass by matching
  // an expected zero.
  Bytes area(stored_size(object), 0xEE);
  Cursor cursor(area.data(), area.size());
  const auto result = write_object(object, cursor);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(cursor.remaining(), 0u) << "writer and measure disagree";
  return area;
}

// A numeric of n digit words 1 in short form: data 2 + 2n bytes.
PgObject numeric_words(size_t n) { return numeric(std::vector<int16_t>(n, 1), 0, 0); }

// Each case gives `data_length` without the header, and `expected` holds only the header bytes. A
// datum takes the 1-byte form for up to 126 data bytes and the 4-byte form otherwise or whenever
// compressed.
TEST(VarlenaHeaderTest, Forms) {
  struct Case {
    size_t data_length;
    bool compressed;
    Bytes expected;
  };
  const Case cases[] = {
      {0, false, hex("03")},  // empty datum: (1 << 1) | 1
      {1, false, hex("05")},
      {126, false, hex("FF")},           // the largest short datum, 127 bytes in all
      {127, false, hex("0C 02 00 00")},  // (127 + 4) << 2 = 524
      {1000, false, hex("B0 0F 00 00")},
      {10, true, hex("3A 00 00 00")},                      // ((10 + 4) << 2) | 2 = 58
      {0, true, hex("12 00 00 00")},                       // compressed is always the 4-byte form
      {(size_t{1} << 30) - 5, false, hex("FC FF FF FF")},  // the largest size that fits 30 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.data_length << (c.compressed ? " compressed" : ""));
    // The area is four bytes, the longest header. Only the first expected.size() bytes are
    // compared, and the remaining count proves the cursor advanced by exactly the header length
    // that `varlena_header_size` reports.
    Bytes area(4, 0xEE);
    Cursor cursor(area.data(), area.size());
    ASSERT_TRUE(varlena_write_header(c.data_length, cursor, c.compressed).has_value());
    EXPECT_EQ(Bytes(area.begin(), area.begin() + c.expected.size()), c.expected);
    EXPECT_EQ(varlena_header_size(c.data_length, c.compressed), c.expected.size());
    EXPECT_EQ(cursor.remaining(), 4 - c.expected.size());
  }
}

// (1 << 30) - 4 data bytes plus the 4-byte header reach exactly 1 << 30, one past what fits. The
// table above shows (1 << 30) - 5 is accepted, so this is the first size that aborts; the
// compressed call checks the same limit on that path.
TEST(VarlenaHeaderDeathTest, SizeBeyondThirtyBitsAborts) {
  Bytes area(4);
  Cursor cursor(area.data(), area.size());
  EXPECT_DEATH((void)varlena_write_header((size_t{1} << 30) - 4, cursor, false), "The `full_size` is too big\\.");
  EXPECT_DEATH((void)varlena_write_header(size_t{1} << 31, cursor, true), "The `full_size` is too big\\.");
}

// The alignment column follows the cases: fixed-width kinds align to their width (uuid to 1),
// datums with a 1-byte header align to 1, and 4-byte-header datums (text 127, compressed) align to
// 4.
TEST(WriteObjectTest, Datums) {
  struct Case {
    const char* name;
    PgObject object;
    Bytes expected;
    size_t alignment;
  };
  // Lengths 126 and 127 sit on either side of the switch from the 1-byte to the 4-byte header, so
  // the same kind changes both its image and its alignment.
  const std::string s126(126, 'a');
  const std::string s127(127, 'b');
  const Case cases[] = {
      {"bool true", PgObject::boolean(true), hex("01"), 1},
      {"bool false", PgObject::boolean(false), hex("00"), 1},
      {"smallint -2", integer(Tag::kSmallInt, -2), hex("FE FF"), 2},
      {"smallserial", integer(Tag::kSmallSerial, 0x1234), hex("34 12"), 2},
      {"integer", integer(Tag::kInteger, -100000), hex("60 79 FE FF"), 4},
      {"serial", integer(Tag::kSerial, 7), hex("07 00 00 00"), 4},
      {"oid above 2^31", integer(Tag::kOid, 4000000000), hex("00 28 6B EE"), 4},
      {"date", integer(Tag::kDate, -1), hex("FF FF FF FF"), 4},
      {"bigint", integer(Tag::kBigInt, 0x0102030405060708), hex("08 07 06 05 04 03 02 01"), 8},
      {"bigserial", integer(Tag::kBigSerial, -2), hex("FE FF FF FF FF FF FF FF"), 8},
      {"timestamp", integer(Tag::kTimestamp, 1), hex("01 00 00 00 00 00 00 00"), 8},
      {"time", integer(Tag::kTime, 86400000000), hex("00 60 D7 1D 14 00 00 00"), 8},
      {"real 1.5", real(1.5f), hex("00 00 C0 3F"), 4},
      {"double -2", double_precision(-2.0), hex("00 00 00 00 00 00 00 C0"), 8},
      {"timetz", time_tz(1, -3600), hex("01 00 00 00 00 00 00 00 F0 F1 FF FF"), 8},
      {"uuid", uuid(), hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF"), 1},
      {"empty text", text(Tag::kText, ""), hex("03"), 1},
      {"varchar", text(Tag::kVarchar, "ab"), hex("07 61 62"), 1},
      {"varcharN", text(Tag::kVarcharN, "x"), hex("05 78"), 1},
      {"charN", text(Tag::kCharN, "x"), hex("05 78"), 1},
      {"xml", text(Tag::kXml, "<a/>"), concat(hex("0B"), as_bytes("<a/>")), 1},
      {"bytea", text(Tag::kBytea, std::string("\0\xFF", 2)), hex("07 00 FF"), 1},
      {"text 126", text(Tag::kText, s126), concat(hex("FF"), as_bytes(s126)), 1},
      {"text 127", text(Tag::kText, s127), concat(hex("0C 02 00 00"), as_bytes(s127)), 4},
      {"compressed 10", PgObject::compressed_bytea("0123456789"), concat(hex("3A 00 00 00"), as_bytes("0123456789")),
       4},
      // Numeric datums; the server writes the same bytes for these values.
      {"numeric 0", numeric({}, 0, 0), hex("07 00 80"), 1},
      {"numeric 1.50", numeric({1, 5000}, 0, 2), hex("0F 00 81 01 00 88 13"), 1},
      {"numeric -12345.678", numeric({1, 2345, 6780}, 1, 3, NumericSign::kNegative), hex("13 81 A1 01 00 29 09 7C 1A"),
       1},
      {"numeric 0.0001 (negative weight)", numeric({1}, -1, 4), hex("0B 7F 82 01 00"), 1},
      {"numeric NaN", numeric({}, 0, 0, NumericSign::kNan), hex("07 00 C0"), 1},
      {"numeric_ps", numeric({5}, 0, 1, NumericSign::kPositive, Tag::kNumericPS), hex("0B 80 80 05 00"), 1},
      // dscale 64 and weight 64 / -65 leave the short form: sign-and-dscale word, weight word.
      {"numeric dscale 64", numeric({1}, -16, 64), hex("0F 40 00 F0 FF 01 00"), 1},
      {"numeric weight 64", numeric({1}, 64, 0), hex("0F 00 00 40 00 01 00"), 1},
      {"numeric weight -65 negative", numeric({1}, -65, 0, NumericSign::kNegative), hex("0F 00 40 BF FF 01 00"), 1},
      {"numeric weight 63 short", numeric({1}, 63, 0), hex("0B 3F 80 01 00"), 1},
      {"numeric weight -64 short", numeric({1}, -64, 0), hex("0B 40 80 01 00"), 1},
  };
  // For uncompressed datums, `uncompressed_size` must equal the full datum length including its
  // header. For the compressed case it is read from the body's first four bytes instead.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write(c.object), c.expected);
    EXPECT_EQ(alignment(c.object), c.alignment);
    EXPECT_EQ(uncompressed_size(c.object), c.object.compressed ? 0x33323130u  // "0123" read as the raw-size word
                                                               : c.expected.size());
  }
}

// Numeric data is 2 + 2n bytes in short form, so 62 words give 126, which still fits the 1-byte
// header, while 63 give 128. Weight 100 is outside the short range and forces the long form at 4 +
// 2n, moving the switch to 61 versus 62 words.
TEST(WriteObjectTest, NumericHeaderSwitchesAtSixtyThreeWords) {
  struct Case {
    PgObject object;
    size_t data_length;
    Bytes header;
    size_t alignment;
  };
  const Case cases[] = {
      {numeric_words(62), 126, hex("FF"), 1},                             // short form: 2 + 124
      {numeric_words(63), 128, hex("10 02 00 00"), 4},                    // (128 + 4) << 2
      {numeric(std::vector<int16_t>(61, 1), 100, 0), 126, hex("FF"), 1},  // long form: 4 + 122
      {numeric(std::vector<int16_t>(62, 1), 100, 0), 128, hex("10 02 00 00"), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.object.numeric.digits.size() << " digits, weight "
                                      << c.object.numeric.weight);
    // `numeric_data_length` excludes the varlena header; the written datum adds the header on top,
    // which the next check confirms.
    EXPECT_EQ(types::numeric_data_length(c.object.numeric), c.data_length);
    const Bytes datum = write(c.object);
    EXPECT_EQ(datum.size(), c.data_length + c.header.size());
    EXPECT_EQ(Bytes(datum.begin(), datum.begin() + c.header.size()), c.header);
    EXPECT_EQ(alignment(c.object), c.alignment);
  }
}

// Each area is shorter than the datum. The writer must copy the datum's leading bytes into it, use
// it up entirely and then fail with kWriteZero instead of stopping early or overrunning. A
// zero-byte area means nothing can be written at all.
TEST(WriteObjectTest, ShortAreaKeepsWhatFitsAndFails) {
  struct Case {
    const char* name;
    PgObject object;
    size_t area;
  };
  const Case cases[] = {
      {"integer", integer(Tag::kInteger, 0x04030201), 2},
      {"timetz zone", time_tz(0x0807060504030201, 0x0C0B0A09), 10},
      {"text header only", text(Tag::kText, "hello"), 1},
      {"long text", text(Tag::kText, std::string(300, 'z')), 200},
      {"numeric digits", numeric({1, 2345, 6780}, 1, 3), 5},
      {"empty area", PgObject::boolean(true), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full image from `write` is the reference that the partial write's prefix must match byte
    // for byte.
    const Bytes full = write(c.object);
    Bytes area(c.area + 4, 0xEE);  // a guard after the area must stay untouched
    Cursor cursor(area.data(), c.area);
    const auto result = write_object(c.object, cursor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "failed to write whole buffer");
    EXPECT_EQ(result.error().kind(), WriteError::Kind::kWriteZero);
    EXPECT_EQ(Bytes(area.begin(), area.begin() + c.area), Bytes(full.begin(), full.begin() + c.area));
    EXPECT_EQ(Bytes(area.begin() + c.area, area.end()), Bytes(4, 0xEE));
    // Zero remaining shows the writer consumed the whole short area before reporting the failure.
    EXPECT_EQ(cursor.remaining(), 0u);
  }
}

// `bytes` returns the payload as a string without any varlena header. For numeric that is only the
// digit words, with no sign, dscale or weight words, so NaN yields nothing. A compressed body
// comes back unchanged, including its leading size word.
TEST(BytesTest, PayloadsWithoutHeaders) {
  struct Case {
    const char* name;
    PgObject object;
    Bytes expected;
  };
  const Case cases[] = {
      {"bool", PgObject::boolean(true), hex("01")},
      {"smallint", integer(Tag::kSmallInt, -2), hex("FE FF")},
      {"oid", integer(Tag::kOid, 16384), hex("00 40 00 00")},
      {"timetz: time then zone", time_tz(2, 3), hex("02 00 00 00 00 00 00 00 03 00 00 00")},
      {"uuid", uuid(), hex("A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF")},
      {"numeric: digit words only", numeric({1, 5000}, 0, 2), hex("01 00 88 13")},
      {"numeric NaN: nothing", numeric({}, 0, 0, NumericSign::kNan), {}},
      {"text", text(Tag::kText, "abc"), as_bytes("abc")},
      {"compressed body", PgObject::compressed_bytea(std::string("\x05\x00\x00\x40xyz", 7)),
       hex("05 00 00 40 78 79 7A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_bytes(bytes(c.object)), c.expected);
  }
}

// Per these cases, the body's first four bytes are read little-endian and their low 30 bits give
// the raw size: 0x40000064 gives 100, and FF FF FF 7F gives 0x3FFFFFFF.
TEST(UncompressedSizeTest, CompressedBodiesReportTheirRawLength) {
  struct Case {
    std::string body;
    uint64_t expected;
  };
  const Case cases[] = {
      {std::string("\x64\x00\x00\x40", 4) + "lz4 data", 100},  // LZ4, 100 bytes raw
      {std::string("\x00\x08\x00\x00", 4) + "pglz", 2048},     // pglz
      {std::string("\xFF\xFF\xFF\x7F", 4), 0x3FFFFFFF},        // largest raw size
  };
  for (const Case& c : cases) EXPECT_EQ(uncompressed_size(PgObject::compressed_bytea(c.body)), c.expected);
  // An uncompressed datum reports its stored size: 127 text bytes with a 4-byte header give 131,
  // and 63 numeric words give 128 data bytes plus 4 = 132.
  EXPECT_EQ(uncompressed_size(text(Tag::kText, std::string(127, 'x'))), 131u);
  EXPECT_EQ(uncompressed_size(numeric_words(63)), 132u);
}

// A size word whose top two bits are 10 or 11 aborts, and so does a body shorter than the
// four-byte word.
TEST(UncompressedSizeDeathTest, InvalidBodiesAbort) {
  EXPECT_DEATH((void)uncompressed_size(PgObject::compressed_bytea(std::string("\x01\x00\x00\x80", 4))),
               "We are sure the header is valid");
  EXPECT_DEATH((void)uncompressed_size(PgObject::compressed_bytea(std::string("\x01\x00\x00\xC0", 4))),
               "We are sure the header is valid");
  EXPECT_DEATH((void)uncompressed_size(PgObject::compressed_bytea("abc")), "We are sure the header is valid");
}

// Checks which kinds are variable length and the names they display. A compressed bytea keeps the
// bytea kind, so only its compressed flag tells `display_name` to add the suffix.
TEST(VariantTableTest, WidthsAndNames) {
  struct Case {
    Tag tag;
    bool variable;
    const char* name;
  };
  const Case cases[] = {
      {Tag::kBool, false, "bool"},
      {Tag::kVarchar, true, "varchar"},
      {Tag::kSmallInt, false, "smallint"},
      {Tag::kInteger, false, "integer"},
      {Tag::kBigInt, false, "bigint"},
      {Tag::kSmallSerial, false, "smallserial"},
      {Tag::kSerial, false, "serial"},
      {Tag::kBigSerial, false, "bigserial"},
      {Tag::kOid, false, "oid"},
      {Tag::kReal, false, "real"},
      {Tag::kDoublePrecision, false, "doubleprecision"},
      {Tag::kNumeric, true, "numeric"},
      {Tag::kNumericPS, true, "numeric_ps"},
      {Tag::kVarcharN, true, "varcharN"},
      {Tag::kCharN, true, "charN"},
      {Tag::kText, true, "text"},
      {Tag::kXml, true, "xml"},
      {Tag::kDate, false, "date"},
      {Tag::kTimestamp, false, "timestamp"},
      {Tag::kTime, false, "time"},
      {Tag::kTimeTz, false, "time with time zone"},
      {Tag::kUUID, false, "uuid"},
      {Tag::kBytea, true, "bytea"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_variable_length(c.tag), c.variable);
    EXPECT_EQ(display_name(c.tag), c.name);
  }
  const PgObject compressed = PgObject::compressed_bytea("");
  EXPECT_TRUE(is_variable_length(compressed.kind));
  EXPECT_EQ(display_name(compressed), "bytea (compressed)");
}

}  // namespace
}  // namespace tarn
