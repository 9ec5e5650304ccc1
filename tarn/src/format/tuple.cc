/*
 * Builds heap tuples. without_ctid derives the infomask flags and the null bitmap from the values.
 * write emits the 23 fixed header bytes, the bitmap and zero padding up to hoff. write_tuple then
 * places each present value through Tuple::write_object, padding it to its alignment from the
 * start of the data area. tuple_data_length walks the values the same way, so that hoff plus its
 * result is the exact length to reserve.
 */
#include "tarn/src/format/tuple.h"

#include <cstring>

#include "tarn/src/format/serialize.h"

namespace tarn {

TupleHeader TupleHeader::without_ctid(TupleValues values, uint16_t column_count) {
  TupleHeader header;
  header.infomask2 = column_count;
  header.infomask = heap::HEAP_XMIN_COMMITTED | heap::HEAP_XMAX_INVALID;
  bool has_null = false;
  for (const auto& value : values) {
    if (!value) {
      has_null = true;
    } else if (is_variable_length(value->kind)) {
      header.infomask |= heap::HEAP_HASVARWIDTH;
    }
  }
  if (has_null) {
    header.infomask |= heap::HEAP_HASNULL;
    // One bit per value, rounded up to whole bytes: 10 values give 2 bytes, and hoff becomes (23 +
    // 2 + 7) & ~7 = 32.
    header.bitmap_length = static_cast<uint16_t>((values.size() + 7) / 8);
    // The bitmap array is left uninitialised and bits are only OR-ed in, so the used bytes are
    // cleared first; this also keeps the unused bits of the last byte zero.
    std::memset(header.bitmap.data(), 0, header.bitmap_length);
    for (size_t i = 0; i < values.size(); ++i) {
      // A present value sets its bit; for example, value 9 is bit 1 of byte 1.
      if (values[i]) header.bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  header.hoff = static_cast<uint8_t>(tuple_header_length(header.bitmap_length));
  return header;
}

WriteResult TupleHeader::write(const TupleHeader& header, Cursor& cursor) {
  // Zero-initialised, so the item pointer and any field not set below stay zero.
  uint8_t fixed[heap::SizeofHeapTupleHeader] = {};
  auto put32 = [&](size_t offset, uint32_t value) { std::memcpy(fixed + offset, &value, sizeof value); };
  auto put16 = [&](size_t offset, uint16_t value) { std::memcpy(fixed + offset, &value, sizeof value); };
  put32(heap::kTXminOffset, heap::kXmin);
  put32(heap::kTXmaxOffset, heap::kXmax);
  put32(heap::kTCidOffset, heap::kCid);
  put16(heap::kTInfomask2Offset, header.infomask2);
  put16(heap::kTInfomaskOffset, header.infomask);
  fixed[heap::kTHoffOffset] = header.hoff;
  if (auto written = cursor.write(fixed, sizeof fixed); !written) return written;
  if (auto written = cursor.write(header.bitmap.data(), header.bitmap_length); !written) return written;
  // Pads from the end of the bitmap up to hoff: with no bitmap that is 24 - 23 - 0 = 1 zero byte.
  return cursor.write_zeros(header.hoff - heap::SizeofHeapTupleHeader - header.bitmap_length);
}

WriteResult Tuple::write_object(const PgObject& value, size_t& offset, Cursor& cursor) {
  const Placement place = placement(value);
  // For example, offset 5 with alignment 4 gives start 8 and 3 zero bytes. offset is moved to the
  // datum's end before the datum itself is written.
  const size_t start = align_up(offset, place.alignment);
  if (auto padding = cursor.write_zeros(start - offset); !padding) return padding;
  offset = start + place.size;
  return tarn::write_object(value, cursor);
}

// Follows the same walk as write_tuple, with NULLs skipped and alignment counted from the data
// start, so the measured length equals the bytes written.
size_t tuple_data_length(TupleValues values) {
  size_t length = 0;
  for (const auto& value : values) {
    if (!value) continue;
    const Placement place = placement(*value);
    length = align_up(length, place.alignment) + place.size;
  }
  return length;
}

WriteResult write_tuple(const TupleHeader& header, TupleValues values, Cursor& cursor) {
  if (auto written = TupleHeader::write(header, cursor); !written) return written;
  size_t offset = 0;
  for (const auto& value : values) {
    if (!value) continue;
    if (auto written = Tuple::write_object(*value, offset, cursor); !written) return written;
  }
  return {};
}

std::string LoadTupleError::message() const { return "There are some problems with converting into Tuple."; }

}  // namespace tarn
