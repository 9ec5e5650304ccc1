#include "tarn/src/format/compress.h"

#include <lz4.h>

#include <cstring>

namespace tarn {

namespace {

constexpr size_t kWordSize = sizeof(uint32_t);

// Room for the LZ4 block: 10% over the data plus 20 bytes. LZ4's worst case is
// n + n / 255 + 16 (LZ4_COMPRESSBOUND), which this always exceeds, so the compressor never
// runs out of room and the buffer is allocated exactly once.
constexpr size_t block_capacity(size_t length) { return length * 11 / 10 + 20; }

static_assert(block_capacity(0) >= LZ4_COMPRESSBOUND(0));
static_assert(block_capacity(2048) >= LZ4_COMPRESSBOUND(2048));
static_assert(block_capacity(size_t{1} << 29) >= LZ4_COMPRESSBOUND(size_t{1} << 29));

}  // namespace

std::optional<std::string> compress(std::string_view data) {
  const size_t capacity = block_capacity(data.size());
  std::string body(kWordSize + capacity, '\0');
  const int written = LZ4_compress_default(data.data(), body.data() + kWordSize, static_cast<int>(data.size()),
                                           static_cast<int>(capacity));
  // 0 means the block did not fit, which the capacity above rules out; treat it like
  // compression that does not pay.
  if (written <= 0) return std::nullopt;
  const size_t body_length = kWordSize + static_cast<size_t>(written);
  if (body_length >= data.size()) return std::nullopt;
  const uint32_t word = static_cast<uint32_t>(data.size()) | (kCompressionMethodLz4 << kCompressionMethodShift);
  std::memcpy(body.data(), &word, sizeof word);
  body.resize(body_length);
  return body;
}

}  // namespace tarn
