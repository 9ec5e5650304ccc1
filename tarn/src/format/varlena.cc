/*
 * Writes a datum's varlena header, picking its width from the data length.
 */
#include "tarn/src/format/varlena.h"

#include "tarn/src/format/fatal.h"

namespace tarn {

WriteResult varlena_write_header(size_t data_length, Cursor& cursor, bool compressed) {
  if (!compressed && data_length <= kVarlenaShortMaxData) return cursor.write_le(varlena_short_header(data_length));
  // Compressed or over 126 bytes: the length plus the 4-byte header must fit in 30 bits.
  if (data_length + kVarlenaHeaderSize >= kVarlenaMaxSize) fatal("The `full_size` is too big.");
  return cursor.write_le(varlena_long_header(data_length, compressed));
}

}  // namespace tarn
