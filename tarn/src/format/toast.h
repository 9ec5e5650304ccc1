// TOAST: moving the large variable-length values of a row that does not fit a page into the
// TOAST relation (access/heaptoast.h, access/toast_internals.c of PostgreSQL 15).
//
// A TOASTed value leaves an 18-byte pointer in the main tuple, in place of its datum and with no
// alignment (it is a 1-byte-header varlena, varattrib_1b_e + varatt_external):
//
//   offset  width  field
//        0      1  va_header      0x01: 1-byte header of an external datum
//        1      1  va_tag         18 (VARTAG_ONDISK)
//        2      4  va_rawsize     n + 4: the datum's size once fetched, header included
//        6      4  va_extinfo     n: bytes stored in the chunks (bits 30-31: compression method)
//       10      4  va_valueid     the value id, the chunk_id of the value's chunks
//       14      4  va_toastrelid  the TOAST relation
//
// The value's data (the datum without its varlena header: the bytes of a byte string, the
// numeric data of a numeric) is cut into chunks of at most 1996 bytes, each one tuple of the
// TOAST relation:
//
//   chunk_id    oid    the value id
//   chunk_seq   int4   0, 1, 2, ...
//   chunk_data  bytea  the next at most 1996 bytes
//
// 1996 is TOAST_MAX_CHUNK_SIZE for 8192-byte pages: a full chunk tuple is 24 + 4 + 4 + 4 + 1996
// = 2032 bytes, so that four of them fill a TOAST page.
//
// Value ids are handed out per load from 0 upwards (ToastValueIds); the TOAST relation is a fresh
// one, and its index is built by the server after the load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/src/format/page.h"
#include "tarn/src/format/tuple.h"
#include "tarn/value.h"

namespace tarn::toast {

inline constexpr size_t kChunkSize = 1996;    // TOAST_MAX_CHUNK_SIZE
inline constexpr size_t kPointerSize = 18;    // TOAST_POINTER_SIZE
inline constexpr uint8_t kVarTagOnDisk = 18;  // VARTAG_ONDISK
inline constexpr uint16_t kChunkAttributeCount = 3;

using Pointer = std::array<uint8_t, kPointerSize>;

// Whether `value` moves to the TOAST relation when its row is TOASTed: a present
// variable-length value whose stored size (data plus varlena header) reaches `threshold`, and
// that has at least one data byte.
bool is_replaced(const std::optional<PgObject>& value, uint64_t threshold);

// The number of values of a row that is_replaced() moves.
uint32_t count_replaced(TupleValues values, uint64_t threshold);

// The bytes the chunks of `value` carry: the datum without its varlena header. A view of the
// value itself for byte strings and compressed bodies; numeric data is built in `scratch`.
// REQUIRES: value is of a variable-length variant.
std::string_view value_data(const PgObject& value, std::string& scratch);

// The TOAST pointer that stands for `value`, stored as value `value_id` of the TOAST relation
// `toast_relation_oid`.
// REQUIRES: value is of a variable-length variant.
Pointer make_pointer(const PgObject& value, uint32_t value_id, uint32_t toast_relation_oid);

// The tuple of one chunk, rebuilt in place for every chunk so that its storage is reused.
class ChunkTuple {
 public:
  ChunkTuple();

  // Makes the tuple chunk `sequence` of value `value_id`, carrying `data`.
  // REQUIRES: data.size() <= kChunkSize.
  void set(uint32_t value_id, int32_t sequence, std::string_view data);
  TupleValues values() const { return values_; }

 private:
  std::vector<std::optional<PgObject>> values_;
};

}  // namespace tarn::toast
