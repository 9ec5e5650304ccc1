#include "tarn/src/page.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "support/checksums/page_checksum.h"
#include "tarn/src/sys/tuple.h"
#include "tarn/src/tuple.h"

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

void RawPage::Free::operator()(uint8_t* p) const { ::operator delete(p, std::align_val_t{kMaxAlign}); }

RawPage::RawPage()
    : buffer_(static_cast<uint8_t*>(::operator new(kSize, std::align_val_t{kMaxAlign}))) {
  std::memset(buffer_.get(), 0, kSize);
  set_u16(kPdFlags, sys::PD_ALL_VISIBLE);
  set_u16(kPdLower, page::kHeaderSize);
  set_u16(kPdUpper, static_cast<uint16_t>(kSize));
  set_u16(kPdSpecial, static_cast<uint16_t>(kSize));
  set_u16(kPdPagesizeVersion, sys::kPageSizeVersion);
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
  const uint32_t word = offset | (sys::LP_NORMAL << sys::kLpFlagsShift) |
                        (static_cast<uint32_t>(length) << sys::kLpLenShift);
  const uint16_t at = lower();
  std::memcpy(data() + at, &word, sizeof word);
  set_u16(kPdLower, static_cast<uint16_t>(at + page::kLinePointerSize));
}

page::AddResult RawPage::try_add_without_ctid(std::span<const std::optional<PgObject>> values,
                                              uint16_t column_count) {
  const TupleHeader header = TupleHeader::without_ctid(values, column_count);
  const size_t length = header.hoff + tuple_data_length(values);
  const size_t padded = align_up(length, kMaxAlign);
  // The storage limit comes first: a tuple that no page can hold must be TOASTed, and
  // reporting it as "no free space" would make the caller start empty pages forever.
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
