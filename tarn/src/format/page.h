// Heap pages in the server's layout (block size 8192, page layout version 4).
//
// A page, as this library builds it (storage/bufpage.h of PostgreSQL 15):
//
//   +----------------+------------------------------------------------+
//   | PageHeaderData | linp1 linp2 linp3 ...                          |
//   +-----------+----+------------------------------------------------+
//   | ... linpN |                                                     |
//   +-----------+-----------------------------------------------------+
//   |           ^ pd_lower                                            |
//   |                                                                 |
//   |                 v pd_upper                                      |
//   +-----------------+-----------------------------------------------+
//   |                 | tupleN ...                                    |
//   +-----------------+------------------+----------------------------+
//   |       ... tuple3 tuple2 tuple1     |
//   +------------------------------------+  (no special space)
//
// Page header, 24 bytes, little-endian:
//
//   offset  width  field                 value written
//        0      8  pd_lsn                0
//        8      2  pd_checksum           0, then the checksum stamped by set_checksum()
//       10      2  pd_flags              PD_ALL_VISIBLE
//       12      2  pd_lower              24 + 4 per line pointer
//       14      2  pd_upper              start of the lowest tuple
//       16      2  pd_special            8192: no special space
//       18      2  pd_pagesize_version   0x2004: size 8192 | layout version 4
//       20      4  pd_prune_xid          0 (see page.cc for why not 1)
//
// Line pointers (ItemIdData) are 32-bit words lp_off:15 | lp_flags:2 | lp_len:15, one per
// tuple in insertion order; every one is LP_NORMAL. Tuples are placed from the end of the page
// downwards, each on an 8-byte boundary (MAXALIGN); the gap after a tuple stays zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "support/checksums/error.h"
#include "support/errors/error.h"
#include "tarn/src/format/cursor.h"
#include "tarn/src/format/row_layout.h"
#include "tarn/value.h"

namespace tarn {
namespace page {

// The page's error type.
class Error : public support::ErrorBase {
 public:
  enum class Kind { kChecksumCalculation, kNoFreeSpace, kToastRequired };

  // "Checksum calculation error", caused by the checksum step's refusal.
  static Error checksum_calculation(checksums::Error source) {
    return Error(Kind::kChecksumCalculation, std::move(source));
  }
  // "Not enough free space to fit the data"
  static Error no_free_space() { return Error(Kind::kNoFreeSpace, std::nullopt); }
  // "Data is too large for the plain storage"
  static Error toast_required() { return Error(Kind::kToastRequired, std::nullopt); }

  Kind kind() const { return kind_; }
  std::string message() const override;
  const support::ErrorBase* source() const override { return source_ ? &*source_ : nullptr; }

 private:
  Error(Kind kind, std::optional<checksums::Error> source) : kind_(kind), source_(std::move(source)) {}

  Kind kind_;
  std::optional<checksums::Error> source_;
};

// What became of a tuple offered to a page. Only kAdded changes the page. kNoFreeSpace and
// kToastRequired are ordinary outcomes (start a new page; TOAST the row), matching the
// page::Error variants of the same names.
enum class AddStatus { kAdded, kNoFreeSpace, kToastRequired };

// The outcome of an add: a status, or the I/O error of a tuple write that ran past its
// reserved area, after which the page is inconsistent and must be discarded.
using AddResult = tl::expected<AddStatus, WriteError>;

// The page as an error value, for callers that report the two non-added statuses as errors.
// REQUIRES: status != kAdded.
Error to_error(AddStatus status);

inline constexpr uint16_t kHeaderSize = 24;      // SizeOfPageHeaderData
inline constexpr uint16_t kLinePointerSize = 4;  // sizeof(ItemIdData)
// A tuple whose padded size reaches this cannot be stored plainly; every smaller one fits into
// an empty page together with its line pointer.
inline constexpr size_t kPlainStorageLimit = 8192 - kHeaderSize;

}  // namespace page

// One heap page: an owned, 8-byte aligned buffer of exactly kSize bytes. Move-only (a page
// belongs to one thread at a time and travels by value); a moved-from page holds no buffer.
class RawPage {
 public:
  static constexpr size_t kSize = 8192;

  // A new, empty page: all zero bytes except the header fields described above.
  RawPage();
  RawPage(RawPage&&) noexcept = default;
  RawPage& operator=(RawPage&&) noexcept = default;
  RawPage(const RawPage&) = delete;
  RawPage& operator=(const RawPage&) = delete;

  // An independent copy of the bytes.
  RawPage clone() const;

  uint8_t* data() { return buffer_.get(); }
  const uint8_t* data() const { return buffer_.get(); }

  uint16_t lower() const;  // pd_lower: end of the line pointer array
  uint16_t upper() const;  // pd_upper: start of the tuple space
  // Bytes left for tuples and their line pointers.
  size_t free_space() const { return static_cast<size_t>(upper() - lower()); }
  // Number of line pointers (tuples) on the page.
  size_t item_count() const { return (lower() - page::kHeaderSize) / page::kLinePointerSize; }

  // Adds one tuple of `values` with attribute count `column_count` and a zero item pointer.
  // The tuple is measured first: one whose padded size reaches page::kPlainStorageLimit is
  // kToastRequired (whatever the free space), one that does not fit the free space is
  // kNoFreeSpace; in both cases the page is unchanged. A row of more values than
  // heap::MaxHeapAttributeNumber fails with WriteError and leaves the page unchanged.
  // REQUIRES: values.size() == column_count.
  page::AddResult try_add_without_ctid(std::span<const std::optional<PgObject>> values, uint16_t column_count);
  // The same for a row of the table that `layout` describes (one value per column, of the
  // column's kind), with the same outcomes and page bytes, measured from the layout.
  page::AddResult try_add_without_ctid(std::span<const std::optional<PgObject>> values, const RowLayout& layout);

  // Adds the tuple of a row that is too large for plain storage: every value that
  // toast::is_replaced() picks at `threshold` is written as a TOAST pointer into the relation
  // `toast_relation_oid`, with the value ids first_value_id, first_value_id + 1, ... in column
  // order (toast.h). There is no plain storage limit here; a tuple that does not fit the free
  // space is kNoFreeSpace and leaves the page unchanged; a row of more values than
  // heap::MaxHeapAttributeNumber fails with WriteError. Defined in toast.cc.
  // REQUIRES: values.size() == column_count.
  page::AddResult try_add_toasted(std::span<const std::optional<PgObject>> values, uint16_t column_count,
                                  uint32_t first_value_id, uint32_t toast_relation_oid, uint64_t threshold);

  // Verifies that the page is initialised (upper != 0) and of this layout (size-and-version
  // 0x2004), then stamps pd_checksum with the checksum at `block_number`. A refused page is
  // left unchanged.
  tl::expected<void, page::Error> set_checksum(uint32_t block_number);

 private:
  struct Free {
    void operator()(uint8_t* p) const;
  };

  // try_add_without_ctid through the general tuple writer (TupleHeader, write_tuple).
  page::AddResult add_general_tuple(std::span<const std::optional<PgObject>> values, uint16_t column_count);
  // A tuple without nulls and with a zero item pointer, of `data_length` bytes of data: the
  // status of the page::AddStatus rules, and for kAdded the tuple reserved, its header and line
  // pointer written, and `area` where its data goes. Any other status leaves the page unchanged.
  struct PlainTuple {
    page::AddStatus status;
    uint8_t* area;
  };
  PlainTuple add_plain_tuple(size_t data_length, uint16_t column_count, bool has_varwidth);
  // Lowers pd_upper by the padded size of a tuple of `length` bytes and returns a cursor over
  // exactly `length` bytes at the new upper. REQUIRES: the padded size plus a line pointer fits.
  Cursor reserve_tuple(size_t length);
  // Appends the line pointer of a tuple of `length` bytes at `offset`.
  void add_line_pointer(uint16_t offset, size_t length);
  void set_u16(size_t offset, uint16_t value);

  std::unique_ptr<uint8_t, Free> buffer_;
};

}  // namespace tarn
