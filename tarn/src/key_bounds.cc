#include "tarn/src/key_bounds.h"

#include <cmath>
#include <string_view>

#include "tarn/src/types/type_table.h"

namespace tarn {
namespace {

std::string_view without_trailing_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

template <class F>
bool same_float(F a, F b) {
  // The server sorts NaN above every number and equal to itself; -0 and 0 compare equal.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

}  // namespace

bool same_key_value(const std::optional<PgObject>& a, const std::optional<PgObject>& b) {
  // A compressed body and plain bytes cannot be compared as bytes.
  if (!a || !b || a->kind != b->kind || a->compressed != b->compressed) return false;
  using types::Datum;
  const types::TypeDescription& type = types::describe(a->kind);
  switch (type.datum) {
    case Datum::kFloat4:
      return same_float(a->real, b->real);
    case Datum::kFloat8:
      return same_float(a->double_precision, b->double_precision);
    case Datum::kNumeric:
      // The display scale is not part of the value.
      return a->numeric.sign == b->numeric.sign && a->numeric.weight == b->numeric.weight &&
             a->numeric.digits == b->numeric.digits;
    case Datum::kBytes:
      // bpchar compares without its padding.
      if (type.blank_padded) return without_trailing_blanks(a->bytes) == without_trailing_blanks(b->bytes);
      return a->bytes == b->bytes;
    case Datum::kUuid:
      return a->uuid == b->uuid;
    case Datum::kTimeTz:
      // timetz is equal only with the same time and the same zone.
      return a->integer == b->integer && a->zone == b->zone;
    case Datum::kByte:
    case Datum::kInt16:
    case Datum::kInt32:
    case Datum::kUint32:
    case Datum::kInt64:
      return a->integer == b->integer;
  }
  return false;
}

}  // namespace tarn
