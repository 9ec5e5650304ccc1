// Heap tuples in the server's layout (access/htup_details.h, PostgreSQL 15).
//
//   0                         23        t_hoff (multiple of 8)
//   +-------------------------+---------+--------+---------------------------------+
//   | HeapTupleHeaderData     | t_bits  | zeros  | data: datum [pad] datum ...     |
//   +-------------------------+---------+--------+---------------------------------+
//
// The header fields are listed in format/tuple_header.h. Every tuple is written as inserted by the
// committed transaction 1 and never deleted, with its hint bits set, so the server needs no
// visibility work on it. The item pointer (t_ctid) is left zero here and filled in once the
// page's block number is known.
//
// Null bitmap (t_bits): present only when a value is NULL. ceil(n / 8) bytes for n values;
// value i is bit i % 8 of byte i / 8, least significant bit first, 1 when present. Unused bits
// of the last byte are 0.
//
// Data area: starts at t_hoff. Each present value is preceded by zero bytes up to its
// alignment (serialize.h), measured from the start of the data area; a NULL takes no space.
// Since the tuple starts on an 8-byte boundary of the page and t_hoff is a multiple of 8, this
// is also the alignment within the page, which is what the server's att_align_nominal checks.
// No padding follows the last datum: the tuple length ends with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/errors/error.h"
#include "tarn/src/format/cursor.h"
#include "tarn/src/format/tuple_header.h"
#include "tarn/value.h"

namespace tarn {

using TupleValues = std::span<const std::optional<PgObject>>;

// The 23 header bytes, the null bitmap and the header length of one tuple, without its item
// pointer.
struct TupleHeader {
  uint16_t infomask2 = 0;  // attribute count
  uint16_t infomask = 0;   // HEAP_* flags
  uint8_t hoff = 0;        // header length
  uint16_t bitmap_length = 0;
  // The null bitmap's bytes; only the first bitmap_length are set (the rest is left
  // uninitialised: clearing 200 bytes per tuple would cost more than building the tuple).
  std::array<uint8_t, (heap::MaxHeapAttributeNumber + 7) / 8> bitmap;

  // The header for `values` with the attribute count `column_count`: HEAP_HASVARWIDTH when a
  // present value is variable-length, HEAP_HASNULL and a bitmap when a value is absent.
  // REQUIRES: values.size() == column_count <= MaxHeapAttributeNumber.
  static TupleHeader without_ctid(TupleValues values, uint16_t column_count);

  // Writes the 23 header bytes (item pointer zero), the bitmap and zero bytes up to hoff.
  static WriteResult write(const TupleHeader& header, Cursor& cursor);
};

// The header length: 24 without a bitmap, else 23 + bitmap rounded up to a multiple of 8.
constexpr size_t tuple_header_length(size_t bitmap_length) {
  return (heap::SizeofHeapTupleHeader + bitmap_length + 7) & ~size_t{7};
}

// One row: a value per column, in column order; an absent value is a NULL.
struct Tuple {
  std::vector<std::optional<PgObject>> values;

  // Places one present value in the data area: zero padding from `offset` (the running offset
  // from the start of the data area) up to the value's alignment, then its datum. Advances
  // `offset` to the end of the datum.
  static WriteResult write_object(const PgObject& value, size_t& offset, Cursor& cursor);
};

// The data area's length: the end of the last datum, padding included.
size_t tuple_data_length(TupleValues values);

// Header and data of a whole tuple (item pointer zero) into a cursor over exactly its length.
WriteResult write_tuple(const TupleHeader& header, TupleValues values, Cursor& cursor);

// Rounds `offset` up to a multiple of `alignment` (a power of two).
constexpr size_t align_up(size_t offset, size_t alignment) { return (offset + alignment - 1) & ~(alignment - 1); }

// A failed conversion of source data into a Tuple.
class LoadTupleError : public support::ErrorBase {
 public:
  enum class Kind { kTupleLoadError };

  Kind kind() const { return Kind::kTupleLoadError; }
  // "There are some problems with converting into Tuple."
  std::string message() const override;
};

}  // namespace tarn
