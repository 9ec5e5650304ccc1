/*
 * Encodes a NumericData as the server's numeric datum. numeric_is_short chooses the short or long
 * header, numeric_data_length sizes the body from that choice, and write_numeric puts a varlena
 * header in front of write_numeric_data's words. The length and the written bytes agree only
 * because both go through numeric_is_short.
 */
#include "tarn/src/format/numeric_bytes.h"

#include "tarn/src/format/varlena.h"

namespace tarn::types {
namespace {

// numeric.c's header bits.
constexpr uint16_t NUMERIC_POS = 0x0000;
constexpr uint16_t NUMERIC_NEG = 0x4000;
constexpr uint16_t NUMERIC_SHORT = 0x8000;
constexpr uint16_t NUMERIC_NAN = 0xC000;
constexpr uint16_t NUMERIC_SHORT_SIGN_MASK = 0x2000;
constexpr uint16_t NUMERIC_SHORT_DSCALE_SHIFT = 7;
constexpr uint16_t NUMERIC_SHORT_WEIGHT_SIGN_MASK = 0x0040;
constexpr uint16_t NUMERIC_SHORT_WEIGHT_MASK = 0x003F;
constexpr uint16_t NUMERIC_DSCALE_MASK = 0x3FFF;
constexpr int NUMERIC_SHORT_WEIGHT_MAX = 63;
constexpr int NUMERIC_SHORT_WEIGHT_MIN = -64;
constexpr int NUMERIC_SHORT_DSCALE_MAX = 63;

}  // namespace

bool numeric_is_short(const NumericData& value) {
  // NaN carries weight 0 and dscale 0 and so always passes.
  return value.dscale <= NUMERIC_SHORT_DSCALE_MAX && value.weight >= NUMERIC_SHORT_WEIGHT_MIN &&
         value.weight <= NUMERIC_SHORT_WEIGHT_MAX;
}

size_t numeric_data_length(const NumericData& value) {
  return (numeric_is_short(value) ? 2 : 4) + 2 * value.digits.size();
}

size_t numeric_datum_size(const NumericData& value) {
  const size_t length = numeric_data_length(value);
  return length + varlena_header_size(length);
}

WriteResult write_numeric(const NumericData& value, Cursor& cursor) {
  // A failed header write is returned as it is, with the cursor already at the area's end.
  if (auto header = varlena_write_header(numeric_data_length(value), cursor, false); !header) return header;
  return write_numeric_data(value, cursor);
}

WriteResult write_numeric_data(const NumericData& value, Cursor& cursor) {
  // NaN writes only its header word and no digit words.
  if (value.sign == NumericSign::kNan) return cursor.write_le(NUMERIC_NAN);
  const bool negative = value.sign == NumericSign::kNegative;
  if (numeric_is_short(value)) {
    // Example: dscale 2 and weight -1 give 0x8000 | (2 << 7) = 0x8100, plus -1 & 0x3F = 0x3F, plus
    // 0x0040 for the negative weight: 0x817F.
    uint16_t word = NUMERIC_SHORT | static_cast<uint16_t>(value.dscale << NUMERIC_SHORT_DSCALE_SHIFT) |
                    (static_cast<uint16_t>(value.weight) & NUMERIC_SHORT_WEIGHT_MASK);
    if (negative) word |= NUMERIC_SHORT_SIGN_MASK;
    if (value.weight < 0) word |= NUMERIC_SHORT_WEIGHT_SIGN_MASK;
    if (auto written = cursor.write_le(word); !written) return written;
  } else {
    // The long form keeps 14 bits of dscale, and the full weight follows as its own int16.
    const uint16_t word = (negative ? NUMERIC_NEG : NUMERIC_POS) | (value.dscale & NUMERIC_DSCALE_MASK);
    if (auto written = cursor.write_le(word); !written) return written;
    if (auto written = cursor.write_le(value.weight); !written) return written;
  }
  // Digits are copied as host int16 words, which are little-endian by the build's endianness
  // check.
  return cursor.write(value.digits.data(), value.digits.size() * sizeof(int16_t));
}

std::string numeric_digit_bytes(const NumericData& value) {
  return std::string(reinterpret_cast<const char*>(value.digits.data()), value.digits.size() * sizeof(int16_t));
}

}  // namespace tarn::types
