/*
 * Checks that compress returns an LZ4 body only when the body is shorter than its input, and that
 * the body has a particular layout. That layout is a 4-byte header word followed by a raw LZ4
 * block. The header's low 30 bits hold the input length, and bit 30 is set, as both tests assert.
 * decompress reads that length back and asks LZ4 for exactly that many bytes, so a block that
 * decodes to any other size fails the check.
 */
#include "tarn/src/format/compress.h"
#include "testing/bytes.h"

#include <lz4.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tarn {
namespace {

using scree_testing::random_bytes;

// Text that LZ4 shrinks, but not to almost nothing.
std::string log_lines(size_t length) {
  // Each line has a cycling digit and a growing multiple of 37, so the text repeats only in part.
  // The loop stops once the string reaches length, and resize then cuts the last line so the size
  // is exactly length.
  std::string data;
  for (int i = 0; data.size() < length; ++i)
    data += "2024-05-0" + std::to_string(i % 10) + " metric=" + std::to_string(i * 37) + "\n";
  data.resize(length);
  return data;
}

uint32_t word_of(const std::string& body) {
  uint32_t word;
  // Reads the first four bytes in host byte order without any alignment demand; body must hold at
  // least four bytes.
  std::memcpy(&word, body.data(), sizeof word);
  return word;
}

// The body's LZ4 block, decoded as the server decodes it (exactly the raw length, no more).
std::string decompress(const std::string& body) {
  // The mask keeps the low 30 bits, the raw length; the bits above carry the method.
  const uint32_t raw = word_of(body) & 0x3FFFFFFF;
  std::string out(raw, '\0');
  const int n =
      LZ4_decompress_safe(body.data() + 4, out.data(), static_cast<int>(body.size() - 4), static_cast<int>(raw));
  EXPECT_EQ(n, static_cast<int>(raw)) << "not a valid LZ4 block of the recorded length";
  return out;
}

TEST(CompressTest, RepeatedCharacterGivesASmallLz4Body) {
  const std::string data(100, 'x');
  const auto body = compress(data);
  ASSERT_TRUE(body.has_value());
  // The header's four bytes count toward this limit.
  EXPECT_LT(body->size(), 30u);
  EXPECT_EQ(body->substr(0, 4), std::string("\x64\x00\x00\x40", 4)) << "100 | LZ4 method 1 << 30";
  EXPECT_EQ(decompress(*body), data);
}

TEST(CompressTest, PaysOnlyWhenTheBodyIsSmallerThanTheData) {
  struct Case {
    const char* name;
    std::string data;
    bool compressed;
  };
  const Case cases[] = {
      {"random 2048 bytes", random_bytes(2048, 1), false},
      {"random 100 bytes", random_bytes(100, 2), false},
      {"empty", "", false},
      {"one byte", "a", false},
      // 4 bytes of header plus the shortest block (one token, one literal) outweigh them.
      {"four equal bytes", "aaaa", false},
      {"a whole large-object page of text", log_lines(2048), true},
      {"random half, repeated half", random_bytes(1024, 3) + std::string(1024, 'z'), true},
      {"one MiB of text", log_lines(1 << 20), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = compress(c.data);
    ASSERT_EQ(body.has_value(), c.compressed);
    // Inputs that did not shrink have already been checked for nullopt by the ASSERT above.
    if (!body) continue;
    EXPECT_LT(body->size(), c.data.size());
    EXPECT_EQ(word_of(*body), static_cast<uint32_t>(c.data.size()) | (1u << 30));
    EXPECT_EQ(decompress(*body), c.data);
  }
}

}  // namespace
}  // namespace tarn
