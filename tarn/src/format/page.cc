#include "tarn/src/format/page.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/checksums/page_checksum.h"
#include "support/sync/mutex.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/format/tuple.h"
#include "tarn/src/format/tuple_header.h"
#include "tarn/src/format/varlena.h"

namespace tarn {
namespace page {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kChecksumCalculation: return "Checksum calculation error";
    case Kind::kNoFreeSpace: return "Not enough free space to fit the data";
    case Kind::kToastRequired: return "Data is too large for the plain storage";
  }
  return {};
}

Error to_error(AddStatus status) {
  return status == AddStatus::kToastRequired ? Error::toast_required() : Error::no_free_space();
}

}  // namespace page

namespace {

// Page header offsets (PageHeaderData).
constexpr size_t kPdChecksum = 8;
constexpr size_t kPdFlags = 10;
constexpr size_t kPdLower = 12;
constexpr size_t kPdUpper = 14;
constexpr size_t kPdSpecial = 16;
constexpr size_t kPdPagesizeVersion = 18;
constexpr size_t kPdPruneXid = 20;
// pd_checksum is stamped by the checksum routine, not here; the offsets are contiguous.
static_assert(kPdChecksum + 2 == kPdFlags);

// pd_prune_xid stays 0 (InvalidTransactionId), which is what the server writes on a page where
// nothing can be pruned. A non-zero value tells the server that some tuple may have become
// dead: the first read of a full page would then try to prune it (heap_page_prune_opt), find
// nothing, clear the field and dirty the buffer, and with checksums on that costs a full-page
// image in the WAL for every loaded page and a later write-back of the whole table.
constexpr uint32_t kPruneXid = 0;

constexpr size_t kMaxAlign = 8;

static_assert(RawPage::kSize == checksums::kBlockSize);
static_assert(page::kPlainStorageLimit == 8168);

uint16_t get_u16(const uint8_t* data, size_t offset) {
  uint16_t value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

}  // namespace

namespace {

// Page buffers given back, for the next pages to reuse. A load's workers make a page every few
// dozen rows and its writer drops it right after the write, each in its own thread: freed to
// the allocator, the buffers went back and forth between its per-thread arenas and the system
// (trimming, then a page fault per 4 KiB on the next use), which cost more than building the
// pages. The few hundred kept here (2 MiB) cover the pages in flight of a load.
class SpareBuffers {
 public:
  uint8_t* take() {
    support::sync::MutexLock lock(mutex_);
    return count_ == 0 ? nullptr : buffers_[--count_];
  }
  // False when the store is full: the caller frees the buffer.
  bool give(uint8_t* buffer) {
    support::sync::MutexLock lock(mutex_);
    if (count_ == buffers_.size()) return false;
    buffers_[count_++] = buffer;
    return true;
  }

 private:
  support::sync::Mutex mutex_;
  std::array<uint8_t*, 256> buffers_ GUARDED_BY(mutex_){};
  size_t count_ GUARDED_BY(mutex_) = 0;
};

// Never destroyed: pages may be dropped during static destruction.
SpareBuffers& spare_buffers() {
  static auto* spares = new SpareBuffers;
  return *spares;
}

uint8_t* new_buffer() {
  if (uint8_t* buffer = spare_buffers().take()) return buffer;
  return static_cast<uint8_t*>(::operator new (RawPage::kSize, std::align_val_t{kMaxAlign}));
}

}  // namespace

void RawPage::Free::operator()(uint8_t* p) const {
  if (!spare_buffers().give(p)) ::operator delete (p, std::align_val_t{kMaxAlign});
}

RawPage::RawPage() : buffer_(new_buffer()) {
  std::memset(buffer_.get(), 0, kSize);
  set_u16(kPdFlags, heap::PD_ALL_VISIBLE);
  set_u16(kPdLower, page::kHeaderSize);
  set_u16(kPdUpper, static_cast<uint16_t>(kSize));
  set_u16(kPdSpecial, static_cast<uint16_t>(kSize));
  set_u16(kPdPagesizeVersion, heap::kPageSizeVersion);
  std::memcpy(buffer_.get() + kPdPruneXid, &kPruneXid, sizeof kPruneXid);
}

RawPage RawPage::clone() const {
  RawPage copy;
  std::memcpy(copy.data(), data(), kSize);
  return copy;
}

uint16_t RawPage::lower() const { return get_u16(data(), kPdLower); }
uint16_t RawPage::upper() const { return get_u16(data(), kPdUpper); }

void RawPage::set_u16(size_t offset, uint16_t value) { std::memcpy(buffer_.get() + offset, &value, sizeof value); }

Cursor RawPage::reserve_tuple(size_t length) {
  const uint16_t new_upper = static_cast<uint16_t>(upper() - align_up(length, kMaxAlign));
  set_u16(kPdUpper, new_upper);
  return Cursor(data() + new_upper, length);
}

void RawPage::add_line_pointer(uint16_t offset, size_t length) {
  const uint32_t word =
      offset | (heap::LP_NORMAL << heap::kLpFlagsShift) | (static_cast<uint32_t>(length) << heap::kLpLenShift);
  const uint16_t at = lower();
  std::memcpy(data() + at, &word, sizeof word);
  set_u16(kPdLower, static_cast<uint16_t>(at + page::kLinePointerSize));
}

namespace {

using types::Datum;

// Whether the datum is one the direct path below writes: a fixed-width value, or a byte string
// stored as a plain varlena of its bytes (not a numeric, not a compressed body).
bool is_simple(const PgObject& value, const types::TypeDescription& type) {
  return !type.is_varlena() || (type.datum == Datum::kBytes && !value.compressed);
}

template <class T>
void store(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// The datum of a simple value (is_simple) at `at`, which has room for exactly its placement's
// size (write_object's bytes, without its bounds checks).
void store_simple_datum(const PgObject& value, Datum datum, uint8_t* at) {
  switch (datum) {
    case Datum::kByte: *at = static_cast<uint8_t>(value.integer); return;
    case Datum::kInt16: store(at, static_cast<int16_t>(value.integer)); return;
    case Datum::kInt32: store(at, static_cast<int32_t>(value.integer)); return;
    case Datum::kUint32: store(at, static_cast<uint32_t>(value.integer)); return;
    case Datum::kInt64: store(at, value.integer); return;
    case Datum::kFloat4: store(at, value.real); return;
    case Datum::kFloat8: store(at, value.double_precision); return;
    case Datum::kTimeTz:
      store(at, value.integer);
      store(at + 8, value.zone);
      return;
    case Datum::kUuid: std::memcpy(at, value.uuid.data(), value.uuid.size()); return;
    case Datum::kNumeric: return;  // never simple
    case Datum::kBytes: {
      const size_t length = value.bytes.size();
      if (length <= kVarlenaShortMaxData) {
        *at++ = varlena_short_header(length);
      } else {
        store(at, varlena_long_header(length));
        at += kVarlenaHeaderSize;
      }
      if (length != 0) std::memcpy(at, value.bytes.data(), length);
      return;
    }
  }
}

// The placement of a simple value.
Placement simple_placement(const PgObject& value, const types::TypeDescription& type) {
  if (!type.is_varlena()) return {type.alignment, type.size};
  const size_t length = value.bytes.size();
  return {varlena_alignment(length), length + varlena_header_size(length)};
}

}  // namespace

page::AddResult RawPage::try_add_without_ctid(std::span<const std::optional<PgObject>> values, uint16_t column_count) {
  // The row is measured in one pass. Rows of fixed-width values and plain byte strings (nearly
  // all rows) are then written straight into the page: the area is measured exactly, so the
  // writes need no bounds checks. Numeric and compressed values go through the general tuple
  // writer, as do rows with a NULL (for the bitmap).
  size_t data_length = 0;
  bool has_null = false, has_varwidth = false, simple = true;
  for (const auto& value : values) {
    if (!value) {
      has_null = true;
      continue;
    }
    const types::TypeDescription& type = types::describe(value->kind);
    has_varwidth |= type.is_varlena();
    const bool plain = is_simple(*value, type);
    simple &= plain;
    const Placement place = plain ? simple_placement(*value, type) : varlena_placement(*value);
    data_length = align_up(data_length, place.alignment) + place.size;
  }
  if (has_null || !simple) return add_general_tuple(values, column_count);

  const PlainTuple tuple = add_plain_tuple(data_length, column_count, has_varwidth);
  if (tuple.status != page::AddStatus::kAdded) return tuple.status;
  uint8_t* const area = tuple.area;
  size_t at = 0;
  for (const auto& value : values) {
    const types::TypeDescription& type = types::describe(value->kind);
    const Placement place = simple_placement(*value, type);
    // The padding before the datum is left as it is: below pd_upper a page is all zero bytes
    // until a tuple is written there, and each tuple is written once.
    const size_t start = align_up(at, place.alignment);
    store_simple_datum(*value, type.datum, area + start);
    at = start + place.size;
  }
  return page::AddStatus::kAdded;
}

page::AddResult RawPage::try_add_without_ctid(std::span<const std::optional<PgObject>> values,
                                              const RowLayout& layout) {
  const std::span<const ColumnLayout> columns = layout.columns();
  const auto column_count = static_cast<uint16_t>(columns.size());
  // Where each datum starts in the data area. Wider rows, and any row that is not made of
  // fixed-width values and plain byte strings of the columns' kinds, go the way of the type
  // table, which also knows every outcome of the rare rows (NULLs, numerics, compressed or
  // oversized values).
  constexpr size_t kMaxColumns = 64;
  if (columns.size() > kMaxColumns || values.size() != columns.size()) {
    return try_add_without_ctid(values, column_count);
  }
  std::array<uint16_t, kMaxColumns> starts;
  size_t data_length = 0;
  bool has_varwidth = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::optional<PgObject>& value = values[i];
    const ColumnLayout& column = columns[i];
    if (!value || value->kind != column.kind) return try_add_without_ctid(values, column_count);
    size_t size = column.size;
    size_t alignment = column.alignment;
    if (size == 0) {
      if (column.datum != Datum::kBytes || value->compressed) return try_add_without_ctid(values, column_count);
      const size_t length = value->bytes.size();
      size = length + varlena_header_size(length);
      alignment = varlena_alignment(length);
      has_varwidth = true;
    }
    const size_t start = align_up(data_length, alignment);
    data_length = start + size;
    if (data_length >= page::kPlainStorageLimit) return try_add_without_ctid(values, column_count);
    starts[i] = static_cast<uint16_t>(start);
  }

  const PlainTuple tuple = add_plain_tuple(data_length, column_count, has_varwidth);
  if (tuple.status != page::AddStatus::kAdded) return tuple.status;
  for (size_t i = 0; i < columns.size(); ++i) store_simple_datum(*values[i], columns[i].datum, tuple.area + starts[i]);
  return page::AddStatus::kAdded;
}

RawPage::PlainTuple RawPage::add_plain_tuple(size_t data_length, uint16_t column_count, bool has_varwidth) {
  constexpr size_t kHoff = tuple_header_length(0);
  const size_t length = kHoff + data_length;
  const size_t padded = align_up(length, kMaxAlign);
  // The storage limit comes first: a tuple that no page can hold must be TOASTed, and
  // reporting it as "no free space" would make the caller start empty pages forever.
  if (padded >= page::kPlainStorageLimit) return {page::AddStatus::kToastRequired, nullptr};
  if (free_space() < padded + page::kLinePointerSize) return {page::AddStatus::kNoFreeSpace, nullptr};

  const uint16_t offset = static_cast<uint16_t>(upper() - padded);
  set_u16(kPdUpper, offset);
  uint8_t header[kHoff] = {};
  store<uint32_t>(header + heap::kTXminOffset, heap::kXmin);
  store<uint32_t>(header + heap::kTXmaxOffset, heap::kXmax);
  store<uint32_t>(header + heap::kTCidOffset, heap::kCid);
  store<uint16_t>(header + heap::kTInfomask2Offset, column_count);
  store<uint16_t>(header + heap::kTInfomaskOffset,
                  heap::HEAP_XMIN_COMMITTED | heap::HEAP_XMAX_INVALID | (has_varwidth ? heap::HEAP_HASVARWIDTH : 0));
  header[heap::kTHoffOffset] = static_cast<uint8_t>(kHoff);
  std::memcpy(data() + offset, header, kHoff);
  add_line_pointer(offset, length);
  return {page::AddStatus::kAdded, data() + offset + kHoff};
}

page::AddResult RawPage::add_general_tuple(std::span<const std::optional<PgObject>> values, uint16_t column_count) {
  // The null bitmap has room for the server's column limit and no more; no table has a wider
  // row, and the loader refuses such a column list before it starts.
  if (values.size() > heap::MaxHeapAttributeNumber) return tl::unexpected(WriteError());
  const TupleHeader header = TupleHeader::without_ctid(values, column_count);
  const size_t length = header.hoff + tuple_data_length(values);
  const size_t padded = align_up(length, kMaxAlign);
  if (padded >= page::kPlainStorageLimit) return page::AddStatus::kToastRequired;
  if (free_space() < padded + page::kLinePointerSize) return page::AddStatus::kNoFreeSpace;

  Cursor cursor = reserve_tuple(length);
  const uint16_t offset = upper();
  if (auto written = write_tuple(header, values, cursor); !written) return tl::unexpected(written.error());
  add_line_pointer(offset, length);
  return page::AddStatus::kAdded;
}

tl::expected<void, page::Error> RawPage::set_checksum(uint32_t block_number) {
  if (auto stamped = checksums::set_page_checksum(data(), block_number); !stamped) {
    return tl::unexpected(page::Error::checksum_calculation(stamped.error()));
  }
  return {};
}

}  // namespace tarn
