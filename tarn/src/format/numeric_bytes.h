// The on-disk datum of a numeric value (utils/adt/numeric.c, PostgreSQL 15):
//
//   varlena header (1 or 4 bytes)
//   short form:  uint16 n_header   0x8000 | sign 0x2000 | dscale << 7 | weight sign 0x0040
//                                  | weight & 0x3F
//                int16  digits[]
//   long form:   uint16 n_sign_dscale   sign 0x4000 | dscale & 0x3FFF
//                int16  n_weight
//                int16  digits[]
//   NaN:         uint16 0xC000 (short form without digits)
//
// The short form (NUMERIC_SHORT) holds values whose weight fits 7 signed bits and whose display
// scale fits 6 bits; the server reads both forms, and writes the short one whenever it can.
#pragma once

#include <cstddef>
#include <string>

#include "tarn/src/format/cursor.h"
#include "tarn/value.h"

namespace tarn::types {

// Whether the value takes the short form (always true for NaN).
bool numeric_is_short(const NumericData& value);

// The data length after the varlena header: header word(s) plus 2 bytes per digit.
size_t numeric_data_length(const NumericData& value);

// The whole datum's length: data length plus its varlena header (1 byte up to 126 data bytes,
// else 4).
size_t numeric_datum_size(const NumericData& value);

// Writes the datum (header and data) at the cursor.
WriteResult write_numeric(const NumericData& value, Cursor& cursor);

// Writes the data without the varlena header: the bytes a TOAST chunk series carries.
WriteResult write_numeric_data(const NumericData& value, Cursor& cursor);

// The digit words, two little-endian bytes each, without any header.
std::string numeric_digit_bytes(const NumericData& value);

}  // namespace tarn::types
