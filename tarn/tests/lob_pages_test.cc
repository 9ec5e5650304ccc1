// Large objects without a server: the write requests of a row, and the page tuples an object
// becomes. What the server makes of them is checked by lob_server_test.
#include "tarn/src/pipeline/lob_pages.h"

#include <zlib.h>

#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/src/types/lob.h"
#include "testing/bytes.h"
#include "testing/heap_items.h"

namespace tarn {
namespace {

using Tag = PgType::Kind;
using Values = std::vector<std::optional<PgObject>>;
using pipeline::GzipDecoder;
using pipeline::LobPageBuilder;
using scree_testing::ChunkRow;
using scree_testing::gzip;
using scree_testing::page_items;
using scree_testing::random_bytes;
using scree_testing::read_chunk_row;
using types::lob::LobWriteRequest;

// bytes_of makes a value of any byte-backed kind. oid makes the kOid value that a large-object
// column holds once its data has been moved to an object.
std::optional<PgObject> bytes_of(Tag tag, std::string value) { return PgObject::with_bytes(tag, std::move(value)); }
std::optional<PgObject> oid(uint32_t value) { return PgObject::with_integer(Tag::kOid, value); }

// Repeats numbered log lines until `length` is reached, then cuts to exactly `length`. The result
// is compressible text whose numbers shift with `seed`, so different seeds give different text.
std::string text_of(size_t length, int seed = 0) {
  std::string data;
  for (int i = 0; data.size() < length; ++i) data += "line " + std::to_string(i * 31 + seed) + " of the log\n";
  data.resize(length);
  return data;
}

// The raw bytes of an inline-compressed bytea body.
std::string lz4_decompress(const std::string& body) {
  // The body starts with a native-order 32-bit word. Its top two bits must be 1, the marker
  // checked as LZ4, and its low 30 bits give the raw length. The remaining bytes must decode to
  // exactly that many.
  uint32_t word;
  std::memcpy(&word, body.data(), 4);
  EXPECT_EQ(word >> 30, 1u) << "LZ4";
  std::string out(word & 0x3FFFFFFF, '\0');
  EXPECT_EQ(
      LZ4_decompress_safe(body.data() + 4, out.data(), static_cast<int>(body.size() - 4), static_cast<int>(out.size())),
      static_cast<int>(out.size()));
  return out;
}

class BuildWriteRequestsTest : public ::testing::Test {
 protected:
  tl::expected<std::vector<LobWriteRequest>, types::lob::Error> build(Values& values, const LobMap& map,
                                                                      std::optional<uint64_t> limit = std::nullopt) {
    // All calls draw from the fixture's one pool, so successive builds in a test continue where
    // the last one stopped.
    return types::lob::build_write_requests(values, map, &pool_, limit, messages_);
  }

  // Ranges include both ends and are used in order: 100 and 101, nothing from 7 .. 5 (whose end
  // lies below its start), then 200 onward.
  types::lob::SharedFreeOids pool_{types::lob::FreeOidsGenerator({{100, 101}, {7, 5}, {200, 210}})};
  delayed_messages::DelayedMessages messages_;
};

TEST_F(BuildWriteRequestsTest, TakesOidsInColumnOrderAndLeavesThemInTheRow) {
  Values values = {
      bytes_of(Tag::kText, "first"),   PgObject::with_integer(Tag::kInteger, 5), std::nullopt,
      bytes_of(Tag::kBytea, "second"), bytes_of(Tag::kVarchar, "third"),         bytes_of(Tag::kCharN, "4th  "),
      bytes_of(Tag::kVarcharN, "")};
  // Every column but the integer is mapped. Tracing the OIDs: "first" 100, "second" 101, the NULL
  // none, "third" 200 past the empty range, "4th  " 201 with trailing blanks kept, and "" 202.
  const auto requests = build(values, {true, false, true, true, true, true, true});
  ASSERT_TRUE(requests.has_value()) << support::error_chain(requests.error());
  const std::vector<LobWriteRequest> expected = {
      {"first", 100, false}, {"second", 101, false}, {"third", 200, false}, {"4th  ", 201, false}, {"", 202, false}};
  EXPECT_EQ(*requests, expected) << "the NULL takes no OID; the empty range 7..5 is skipped";
  const Values row = {oid(100), PgObject::with_integer(Tag::kInteger, 5), std::nullopt, oid(101), oid(200), oid(201),
                      oid(202)};
  // Mapped values are replaced in place by their OIDs; the unmapped integer and the NULL are left
  // as they were.
  EXPECT_EQ(values, row);
  EXPECT_EQ(messages_.size(), 0u);
}

TEST_F(BuildWriteRequestsTest, GzipIsRecognisedByItsMagic) {
  struct Case {
    const char* name;
    std::string data;
    bool gzip;
  } cases[] = {
      {"gzip magic and more", std::string("\x1F\x8B\x08\x00", 4), true},
      {"the magic alone", "\x1F\x8B", true},
      {"first byte only", "\x1F", false},
      {"other second byte", "\x1F\x8C", false},
      {"magic later on", " \x1F\x8B", false},
  };
  // Only the bytes 1F 8B at the very start mark gzip, and the data is passed on undecoded in every
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values values = {bytes_of(Tag::kBytea, c.data)};
    const auto requests = build(values, {true});
    ASSERT_TRUE(requests.has_value());
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ((*requests)[0].gzip, c.gzip);
    EXPECT_EQ((*requests)[0].data, c.data);
  }
}

TEST_F(BuildWriteRequestsTest, ValueAboveTheLimitIsWrittenWithoutData) {
  Values values = {bytes_of(Tag::kText, "12345"), bytes_of(Tag::kText, "123456"),
                   bytes_of(Tag::kBytea, std::string("\x1F\x8B", 2) + "long gzip")};
  // The limit is inclusive: 5 bytes are written, 6 are not. An oversized value still takes an OID
  // and replaces its column, but its request carries no data and no gzip flag, and a message gives
  // its length. The gzip value is measured as stored: 11 bytes.
  const auto requests = build(values, {true, true, true}, 5);
  ASSERT_TRUE(requests.has_value());
  const std::vector<LobWriteRequest> expected = {{"12345", 100, false}, {"", 101, false}, {"", 200, false}};
  EXPECT_EQ(*requests, expected);
  EXPECT_EQ(values, (Values{oid(100), oid(101), oid(200)}));
  const std::vector<std::string> lines = {"Large object with OID = 101 is too large: 6",
                                          "Large object with OID = 200 is too large: 11"};
  EXPECT_EQ(messages_.lines(), lines);
}

TEST_F(BuildWriteRequestsTest, Failures) {
  PgObject numeric = PgObject::with_integer(Tag::kNumeric, 0);
  numeric.numeric = NumericData{{1, 5000}, 0, 2, NumericSign::kNegative};
  PgObject uuid = PgObject::with_integer(Tag::kUUID, 0);
  // Bytes 0x00, 0x11, ... 0xFF, which print as the UUID expected below.
  for (size_t i = 0; i < 16; ++i) uuid.uuid[i] = static_cast<uint8_t>(i * 17);
  struct Case {
    const char* name;
    std::optional<PgObject> value;
    std::string error;
  } cases[] = {
      {"integer", PgObject::with_integer(Tag::kInteger, -42), "Unsupported value type intedned for LOB: Integer(-42)"},
      {"xml", bytes_of(Tag::kXml, "<a x=\"1\"/>"),
       "Unsupported value type intedned for LOB: Xml(\"<a x=\\\"1\\\"/>\")"},
      {"numeric", numeric,
       "Unsupported value type intedned for LOB: Numeric(NumericData { digits: [1, 5000], weight: 0, dscale: 2, "
       "sign: Negative })"},
      {"uuid", uuid, "Unsupported value type intedned for LOB: UUID(00112233-4455-6677-8899-aabbccddeeff)"},
  };
  // The four refused values take 100, 101, 200 and 201, skipping the empty range after 101. The
  // next OID the pool hands out must therefore be 202.
  uint32_t next = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Values values = {c.value};
    const auto requests = build(values, {true});
    ASSERT_FALSE(requests.has_value());
    EXPECT_EQ(requests.error().message(), c.error);
    // The refused value used its OID up.
    next = next == 101 ? 200 : next + 1;
  }
  EXPECT_EQ(pool_.take(), next);

  Values values = {bytes_of(Tag::kText, "x")};
  // Without a pool, any value that needs an OID fails the call.
  auto absent = types::lob::build_write_requests(values, {true}, nullptr, std::nullopt, messages_);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "Lob Oid Generator not supplied");

  // {9, 9} holds one OID: "a" takes it and "b" finds none, which fails the whole call.
  types::lob::SharedFreeOids one(types::lob::FreeOidsGenerator({{9, 9}}));
  values = {bytes_of(Tag::kText, "a"), bytes_of(Tag::kText, "b")};
  auto out = types::lob::build_write_requests(values, {true, true}, &one, std::nullopt, messages_);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "Out of free lob oids");
}

TEST(LobPageNumberTest, StopsAtTwoToTheThirtyOne) {
  // Page numbers are signed 32-bit: 2^31 - 1 converts, while 2^31 fails with the conversion's
  // message.
  EXPECT_EQ(pipeline::lob_page_number(0), 0);
  EXPECT_EQ(pipeline::lob_page_number(2147483647), 2147483647);
  const auto over = pipeline::lob_page_number(uint64_t{1} << 31);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "out of range integral type conversion attempted");
}

TEST(GzipDecoderTest, DecodesInPiecesOfAnySize) {
  // 100000 bytes of text followed by 20000 random bytes, at the best compression level.
  const std::string data = text_of(100000) + random_bytes(20000, 4);
  const std::string stream = gzip(data, Z_BEST_COMPRESSION);
  GzipDecoder decoder;
  // A read that fills the buffer may be followed by more, and a short read, even of 0 bytes, ends
  // the object. With pieces of 200000, all 120000 bytes arrive in the first, short, read.
  for (size_t piece : {1u, 7u, 2048u, 65536u, 200000u}) {
    SCOPED_TRACE(piece);
    decoder.start(stream);  // the same decoder, reset for every object
    std::string out;
    std::string buffer(piece, '\0');
    for (;;) {
      const auto n = decoder.read(buffer.data(), piece);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      out.append(buffer, 0, *n);
      if (*n < piece) break;
    }
    EXPECT_EQ(out, data);
  }
}

TEST(GzipDecoderTest, BrokenStreams) {
  const std::string good = gzip(text_of(10000), Z_BEST_COMPRESSION);
  std::string bad_crc = good;
  // The gzip trailer is a CRC-32 followed by the length, 4 bytes each. size - 6 falls inside the
  // CRC, so only the final data check fails.
  bad_crc[bad_crc.size() - 6] ^= 0x01;
  struct Case {
    const char* name;
    std::string stream;
    std::string error;
  } cases[] = {
      {"magic only", "\x1F\x8B", "invalid gzip data: unexpected end of stream"},
      {"cut in the middle", good.substr(0, good.size() / 2), "invalid gzip data: unexpected end of stream"},
      {"not deflate", std::string("\x1F\x8B\x07\x00", 4) + std::string(20, 'x'),
       "invalid gzip data: unknown compression method"},
      {"damaged checksum", bad_crc, "invalid gzip data: incorrect data check"},
      {"garbage after a member", good + "garbage", "invalid gzip data: incorrect header check"},
  };
  GzipDecoder decoder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    decoder.start(c.stream);
    // The buffer is larger than the 10000 decoded bytes, so a single read reaches each error.
    std::string buffer(100000, '\0');
    const auto n = decoder.read(buffer.data(), buffer.size());
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), c.error);
  }
}

TEST(GzipDecoderTest, MembersDecodeToTheirConcatenation) {
  const std::string a = text_of(3000, 1), b = random_bytes(5000, 2);
  GzipDecoder decoder;
  // Decoding continues across member boundaries; the final member, made from empty input, adds
  // nothing.
  const std::string stream = gzip(a, Z_BEST_COMPRESSION) + gzip(b, Z_BEST_COMPRESSION) + gzip("", Z_BEST_COMPRESSION);
  decoder.start(stream);
  std::string out(10000, '\0');
  const auto n = decoder.read(out.data(), out.size());
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(out.substr(0, *n), a + b);
}

// LobPageBuilder: one object into pages, full pages over the channel.
class LobPageBuilderTest : public ::testing::Test {
 protected:
  // Writes the requests in order; returns the page tuples of all pages, sent ones first.
  std::vector<ChunkRow> write(const std::vector<LobWriteRequest>& requests) {
    // Capacity 100 keeps every send from blocking, since nothing receives until all requests are
    // written.
    auto [sender, receiver] = sync::bounded<RawPage>(100);
    RawPage page;
    for (const auto& request : requests) {
      const auto written = writer_.write(request, page, sender, messages_);
      EXPECT_TRUE(written.has_value()) << (written ? "" : support::error_chain(written.error()));
    }
    // Dropping the sender closes the channel, so the receive loop ends once the sent pages are
    // drained.
    sender.reset();
    std::vector<ChunkRow> rows;
    auto take = [&](const RawPage& p) {
      ++pages_;
      for (const auto& item : page_items(p.data())) rows.push_back(read_chunk_row(item));
    };
    while (auto sent = receiver.recv()) take(*sent);
    // write never sends the page still being filled. That page is taken last if it holds any
    // tuple, and pages_ counts it too.
    if (page.item_count() > 0) take(page);
    return rows;
  }

  LobPageBuilder writer_;
  delayed_messages::DelayedMessages messages_;
  size_t pages_ = 0;
};

TEST_F(LobPageBuilderTest, PlainObjectInPagesOf2048Bytes) {
  const std::string data = text_of(5000);
  // 5000 bytes make pages of 2048, 2048 and 904. The empty object makes no tuple, "x" one of 1
  // byte, and 4096 bytes exactly two full ones.
  const auto rows = write({{data, 77, false}, {"", 78, false}, {"x", 79, false}, {text_of(4096, 1), 80, false}});
  ASSERT_EQ(rows.size(), 6u) << "the empty object has no page";
  const struct {
    uint32_t oid;
    int32_t page;
    size_t length;
  } expected[] = {{77, 0, 2048}, {77, 1, 2048}, {77, 2, 904}, {79, 0, 1}, {80, 0, 2048}, {80, 1, 2048}};
  std::string joined;
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    // An infomask2 of 3 means three attributes, matching pg_largeobject's loid, pageno and data.
    EXPECT_EQ(rows[k].infomask2, 3);
    EXPECT_EQ(rows[k].id, expected[k].oid);
    EXPECT_EQ(rows[k].sequence, expected[k].page);
    EXPECT_EQ(rows[k].data.size(), expected[k].length);
    EXPECT_FALSE(rows[k].compressed) << "data that came plain is never compressed";
    if (rows[k].id == 77) joined += rows[k].data;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(rows[3].data, "x");
  // Page tuples of 2092 bytes with their line pointers: the second page of object 80 no longer
  // fits beside the first five tuples.
  EXPECT_EQ(pages_, 2u);
}

TEST_F(LobPageBuilderTest, GzipObjectIsStoredDecodedAndCompressedWherePaying) {
  // Pages 0 and 1 compress, page 2 is random and stays plain, page 3 is short text.
  const std::string data = text_of(4096) + random_bytes(2048, 9) + text_of(1000, 3);
  // Flagged as gzip, the stream is decoded into 7144 bytes, cut into pages of 2048, 2048, 2048 and
  // 1000. Each page is compressed only where that pays.
  const auto rows = write({{gzip(data, Z_BEST_COMPRESSION), 5, true}});
  ASSERT_EQ(rows.size(), 4u);
  std::string joined;
  for (size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rows[k].sequence, static_cast<int32_t>(k));
    EXPECT_EQ(rows[k].compressed, k != 2);
    // Compressed tuples are unpacked before joining, so the decoded pages must add up to the
    // original data.
    joined += rows[k].compressed ? lz4_decompress(rows[k].data) : rows[k].data;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(messages_.size(), 0u);
}

TEST_F(LobPageBuilderTest, BrokenGzipKeepsThePagesWrittenBefore) {
  const std::string data = random_bytes(7000, 5);  // barely compresses: gzip is about as long
  const std::string stream = gzip(data, Z_BEST_COMPRESSION);
  // The stream is cut at 6000 bytes, before its end. The two full pages decoded by then are kept
  // and the partial third is not. The failure becomes a message rather than an error of write, so
  // object 13 is still written after it.
  const auto rows = write({{stream.substr(0, 6000), 12, true}, {"after", 13, false}});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].data + rows[1].data, data.substr(0, 4096));
  EXPECT_EQ(rows[2].id, 13u) << "the next object follows";
  const std::vector<std::string> lines = {
      "Large Object with OID = 12 segment write failure, reason: invalid gzip data: unexpected end of stream"};
  EXPECT_EQ(messages_.lines(), lines);
}

TEST_F(LobPageBuilderTest, FullPageWithoutWriterIsPassRawPage) {
  auto [sender, receiver] = sync::bounded<RawPage>(1);
  // Dropping the receiver stands for a writer that is not running.
  receiver.reset();
  RawPage page;
  // Four full 2048-byte chunks do not fit on one page, so a full page must be sent. With the
  // channel closed, that send fails the write and the channel error is wrapped in its chain.
  const auto written = writer_.write({std::string(4 * 2048, 'x'), 1, false}, page, sender, messages_);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(support::error_chain(written.error()),
            "Failed to pass MARL RawPage in writer internal channel.\nCaused by:\n  -> sending on a closed channel");
}

}  // namespace
}  // namespace tarn
