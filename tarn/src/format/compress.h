// Inline-compressed datum bodies, as the server stores a compressed varlena
// (varattrib_4b.va_compressed, postgres.h of PostgreSQL 15):
//
//   offset  width  field
//        0      4  va_tcinfo: bits 0-29 raw (uncompressed) length, bits 30-31 method
//        4      -  compressed data: one raw LZ4 block (no frame header, no checksum)
//
// The body is the payload of a ByteaCompressed value; the tuple writer puts the compressed
// 4-byte varlena header ((body length + 4) << 2 | 0x02) in front of it. LZ4 (method 1,
// TOAST_LZ4_COMPRESSION_ID) is the only method written here; the server decompresses on read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn {

inline constexpr uint32_t kCompressionMethodLz4 = 1;  // TOAST_LZ4_COMPRESSION_ID
inline constexpr int kCompressionMethodShift = 30;    // VARLENA_EXTSIZE_BITS

// The compressed body of `data`, or nothing when it would not be smaller than the data itself
// (the caller then stores the data plainly).
// REQUIRES: data.size() < 2^30 (the raw length must fit the 30 bits of va_tcinfo).
std::optional<std::string> compress(std::string_view data);

}  // namespace tarn
