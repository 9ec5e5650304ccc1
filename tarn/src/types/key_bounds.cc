#include "tarn/key.h"

#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include "tarn/src/types/datetime.h"
#include "tarn/src/types/parsable_primitive.h"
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
    case Datum::kFloat4: return same_float(a->real, b->real);
    case Datum::kFloat8: return same_float(a->double_precision, b->double_precision);
    case Datum::kNumeric:
      // The display scale is not part of the value.
      return a->numeric.sign == b->numeric.sign && a->numeric.weight == b->numeric.weight &&
             a->numeric.digits == b->numeric.digits;
    case Datum::kBytes:
      // bpchar compares without its padding.
      if (type.blank_padded) return without_trailing_blanks(a->bytes) == without_trailing_blanks(b->bytes);
      return a->bytes == b->bytes;
    case Datum::kUuid: return a->uuid == b->uuid;
    case Datum::kTimeTz:
      // timetz is equal only with the same time and the same zone.
      return a->integer == b->integer && a->zone == b->zone;
    case Datum::kByte:
    case Datum::kInt16:
    case Datum::kInt32:
    case Datum::kUint32:
    case Datum::kInt64: return a->integer == b->integer;
  }
  return false;
}

static_assert(kEndTimestamp == types::datetime::kEndTimestamp);

std::string timestamp_text(int64_t micros) {
  namespace dt = types::datetime;
  int64_t days = micros / dt::kUsecsPerDay;
  if (micros % dt::kUsecsPerDay < 0) --days;
  const int64_t in_day = micros - days * dt::kUsecsPerDay;
  const dt::CivilDate date = dt::civil_from_days(days);
  const int64_t seconds = in_day / dt::kUsecsPerSec;
  const int64_t fraction = in_day % dt::kUsecsPerSec;

  // The server's own form, the only one its timestamp input reads back: years past 9999 with
  // all their digits and no sign (a leading + or - reads as a time zone), and years before 1
  // counted back from 1 BC with a trailing BC (there is no year 0: astronomical year 0 is 1 BC).
  const bool before_christ = date.year <= 0;
  std::string text = fmt::format("{:04}", before_christ ? 1 - int64_t{date.year} : int64_t{date.year});
  text += fmt::format("-{:02}-{:02} {:02}:{:02}:{:02}", date.month, date.day, seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
  if (fraction != 0) {
    text += fraction % 1000 == 0 ? fmt::format(".{:03}", fraction / 1000) : fmt::format(".{:06}", fraction);
  }
  if (before_christ) text += " BC";
  return text;
}

bool text_is_key_value(std::string_view text, const ColumnDescription& column, const PgObject& value) {
  auto read = parsable_primitive::parse(text, /*quoted=*/false, column);
  return read && same_key_value(*read, value);
}

}  // namespace tarn
