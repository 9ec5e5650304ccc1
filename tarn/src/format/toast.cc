#include "tarn/src/format/toast.h"

#include <cstring>

#include "tarn/src/format/compress.h"
#include "tarn/src/format/numeric_bytes.h"
#include "tarn/src/format/serialize.h"
#include "tarn/src/format/tuple_header.h"
#include "tarn/src/format/varlena.h"

namespace tarn {
namespace toast {

namespace {

using Kind = PgType::Kind;

constexpr uint8_t kExternalHeader = 0x01;  // VARHDRSZ_EXTERNAL's header byte

// A full chunk tuple, and with it every chunk tuple, fits into an empty page.
static_assert(tuple_header_length(0) + 4 + 4 + kVarlenaHeaderSize + kChunkSize == 2032);
static_assert(align_up(2032, 8) + page::kLinePointerSize <= page::kPlainStorageLimit);

bool is_numeric(const PgObject& value) { return types::describe(value.kind).datum == types::Datum::kNumeric; }

void put32(Pointer& pointer, size_t offset, uint32_t value) { std::memcpy(pointer.data() + offset, &value, 4); }

}  // namespace

bool is_replaced(const std::optional<PgObject>& value, uint64_t threshold) {
  if (!value || !is_variable_length(value->kind) || stored_size(*value) < threshold) return false;
  // A value without data bytes (an empty string, reachable with a threshold of 0 or 1) would
  // have no chunk at all, and the server's consistency checks take a pointer without chunks for
  // a lost value ("toast value ... not found in toast table"). It stays inline: one byte.
  const bool numeric = is_numeric(*value);
  return numeric || !value->bytes.empty();
}

uint32_t count_replaced(TupleValues values, uint64_t threshold) {
  uint32_t count = 0;
  for (const auto& value : values) count += is_replaced(value, threshold) ? 1 : 0;
  return count;
}

std::string_view value_data(const PgObject& value, std::string& scratch) {
  if (!is_numeric(value)) return value.bytes;
  scratch.resize(types::numeric_data_length(value.numeric));
  Cursor cursor(reinterpret_cast<uint8_t*>(scratch.data()), scratch.size());
  // The area is exactly the measured length, so the write cannot come up short.
  (void)types::write_numeric_data(value.numeric, cursor);
  return scratch;
}

Pointer make_pointer(const PgObject& value, uint32_t value_id, uint32_t toast_relation_oid) {
  uint32_t stored = 0;
  uint32_t raw_size = 0;
  uint32_t method = 0;
  if (is_numeric(value)) {
    stored = static_cast<uint32_t>(types::numeric_data_length(value.numeric));
    raw_size = stored + kVarlenaHeaderSize;
  } else if (value.compressed) {
    // A compressed datum moves out of line as it is, body and all, like toast_save_datum does:
    // the chunks carry the compressed body, va_extinfo names its method, and va_rawsize is the
    // size once decompressed, so that the server knows to decompress what it fetches.
    stored = static_cast<uint32_t>(value.bytes.size());
    raw_size = static_cast<uint32_t>(uncompressed_size(value)) + kVarlenaHeaderSize;
    uint32_t word;
    std::memcpy(&word, value.bytes.data(), sizeof word);
    method = word >> kCompressionMethodShift;
  } else {
    stored = static_cast<uint32_t>(value.bytes.size());
    raw_size = stored + kVarlenaHeaderSize;
  }
  Pointer pointer{};
  pointer[0] = kExternalHeader;
  pointer[1] = kVarTagOnDisk;
  put32(pointer, 2, raw_size);
  put32(pointer, 6, stored | (method << kCompressionMethodShift));
  put32(pointer, 10, value_id);
  put32(pointer, 14, toast_relation_oid);
  return pointer;
}

ChunkTuple::ChunkTuple()
    : values_{PgObject::with_integer(Kind::kOid, 0), PgObject::with_integer(Kind::kInteger, 0),
              PgObject::with_bytes(Kind::kBytea, std::string())} {
  values_[2]->bytes.reserve(kChunkSize);
}

void ChunkTuple::set(uint32_t value_id, int32_t sequence, std::string_view data) {
  values_[0]->integer = value_id;
  values_[1]->integer = sequence;
  values_[2]->bytes.assign(data);
}

}  // namespace toast

page::AddResult RawPage::try_add_toasted(std::span<const std::optional<PgObject>> values, uint16_t column_count,
                                         uint32_t first_value_id, uint32_t toast_relation_oid, uint64_t threshold) {
  // As in add_general_tuple: the bitmap ends at the server's column limit.
  if (values.size() > heap::MaxHeapAttributeNumber) return tl::unexpected(WriteError());
  TupleHeader header = TupleHeader::without_ctid(values, column_count);
  // Measure: a replaced value is its pointer, 18 bytes without alignment (a 1-byte-header
  // varlena, which the server reads unaligned); every other value is placed as usual.
  size_t data_length = 0;
  bool has_external = false;
  for (const auto& value : values) {
    if (!value) continue;
    if (toast::is_replaced(value, threshold)) {
      data_length += toast::kPointerSize;
      has_external = true;
    } else {
      const Placement place = placement(*value);
      data_length = align_up(data_length, place.alignment) + place.size;
    }
  }
  // HEAP_HASEXTERNAL tells the server that the tuple points into the TOAST relation. Reading
  // works without it, but deleting or updating the row looks at the flag alone to decide whether
  // the old values' chunks must be deleted (heap_toast_delete), so without it they would be left
  // behind for good; amcheck reports every such pointer as corruption.
  if (has_external) header.infomask |= heap::HEAP_HASEXTERNAL;
  const size_t length = header.hoff + data_length;
  // A tuple that does not fit an empty page is the caller's to report: no plain storage limit.
  if (free_space() < align_up(length, 8) + page::kLinePointerSize) return page::AddStatus::kNoFreeSpace;

  Cursor cursor = reserve_tuple(length);
  const uint16_t offset = upper();
  if (auto written = TupleHeader::write(header, cursor); !written) return tl::unexpected(written.error());
  size_t data_offset = 0;
  uint32_t value_id = first_value_id;
  for (const auto& value : values) {
    if (!value) continue;
    if (toast::is_replaced(value, threshold)) {
      const toast::Pointer pointer = toast::make_pointer(*value, value_id++, toast_relation_oid);
      if (auto written = cursor.write(pointer.data(), pointer.size()); !written) return tl::unexpected(written.error());
      data_offset += toast::kPointerSize;
    } else if (auto written = Tuple::write_object(*value, data_offset, cursor); !written) {
      return tl::unexpected(written.error());
    }
  }
  add_line_pointer(offset, length);
  return page::AddStatus::kAdded;
}

}  // namespace tarn
