// The variable-length datum ("varlena") header, as PostgreSQL lays it out on a little-endian
// machine (postgres.h, varattrib_1b / varattrib_4b). The low bits of the first byte tell the
// kinds apart:
//
//   xxxxxxx1  1-byte header: the whole datum, header included, is (byte >> 1) bytes long,
//             at most 127; no alignment.
//   xxxxxx00  4-byte header, plain: the 32-bit word >> 2 is the whole datum's length.
//   xxxxxx10  4-byte header, compressed inline: the same length rule; the body starts with its
//             own size-and-method word.
//   00000001  1-byte header of an external (TOAST) pointer, followed by a tag byte.
//
// A plain datum takes the short form when its data is at most 126 bytes, so that the datum
// stays within 127 bytes; the 4-byte forms are aligned on 4 bytes by the tuple writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarn/src/format/cursor.h"

namespace tarn {

// Largest data length that takes the 1-byte header (VARATT_SHORT_MAX - VARHDRSZ_SHORT).
inline constexpr size_t kVarlenaShortMaxData = 126;
inline constexpr size_t kVarlenaShortHeaderSize = 1;  // VARHDRSZ_SHORT
inline constexpr size_t kVarlenaHeaderSize = 4;       // VARHDRSZ
// A 4-byte header keeps 30 bits for the datum length.
inline constexpr size_t kVarlenaMaxSize = size_t{1} << 30;

// The header length for a datum of `data_length` data bytes.
constexpr size_t varlena_header_size(size_t data_length, bool compressed = false) {
  return !compressed && data_length <= kVarlenaShortMaxData ? kVarlenaShortHeaderSize : kVarlenaHeaderSize;
}

// The datum's alignment: 1 for the short form, 4 for the 4-byte forms.
constexpr size_t varlena_alignment(size_t data_length, bool compressed = false) {
  return varlena_header_size(data_length, compressed) == kVarlenaShortHeaderSize ? 1 : 4;
}

// The 1-byte header of a datum of `data_length` data bytes (SET_VARSIZE_1B: the length with
// the header byte, shifted past the 1-bit tag).
// REQUIRES: data_length <= kVarlenaShortMaxData
constexpr uint8_t varlena_short_header(size_t data_length) {
  return static_cast<uint8_t>(((data_length + kVarlenaShortHeaderSize) << 1) | 0x01);
}

// The 4-byte header word of a datum of `data_length` data bytes (SET_VARSIZE_4B, and
// SET_VARSIZE_4B_C when `compressed`: the length with the header, shifted past the 2-bit tag).
// REQUIRES: data_length + kVarlenaHeaderSize < kVarlenaMaxSize
constexpr uint32_t varlena_long_header(size_t data_length, bool compressed = false) {
  return (static_cast<uint32_t>(data_length + kVarlenaHeaderSize) << 2) | (compressed ? 0x02 : 0x00);
}

// Writes the header for a datum of `data_length` data bytes: the compressed 4-byte form when
// `compressed`, else the 1-byte form up to kVarlenaShortMaxData and the plain 4-byte form
// above. A datum of kVarlenaMaxSize bytes or more aborts: inline datums are smaller than a page.
WriteResult varlena_write_header(size_t data_length, Cursor& cursor, bool compressed);

}  // namespace tarn
