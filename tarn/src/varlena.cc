#include "tarn/src/varlena.h"

#include "tarn/src/fatal.h"

namespace tarn {

WriteResult varlena_write_header(size_t data_length, Cursor& cursor, bool compressed) {
  if (!compressed && data_length <= kVarlenaShortMaxData) {
    // SET_VARSIZE_1B: (len << 1) | 0x01, len counting the header byte.
    return cursor.write_le(static_cast<uint8_t>(((data_length + 1) << 1) | 0x01));
  }
  const size_t full_size = data_length + kVarlenaHeaderSize;
  if (full_size >= kVarlenaMaxSize) fatal("The `full_size` is too big.");
  // SET_VARSIZE_4B: len << 2; SET_VARSIZE_4B_C adds 0x02.
  uint32_t word = static_cast<uint32_t>(full_size) << 2;
  if (compressed) word |= 0x02;
  return cursor.write_le(word);
}

}  // namespace tarn
