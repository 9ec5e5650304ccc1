// The partition key of a load's rows: one instance identifier and a time range.
//
// A file becomes one range partition FOR VALUES FROM (<id>, <min>) TO (<id>, <max + 1 µs>),
// and its table carries a CHECK constraint with those bounds so that the server attaches it
// without reading a row. The server trusts that constraint, so the validation pass finds the
// key (instance value, smallest and largest time, record count) and the load refuses any row
// that lies outside it: what the server trusts is what was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/columns.h"
#include "tarn/value.h"

namespace tarn {

// Which columns form the key: the instance identifier (any type with equality) and the time
// (a timestamp column).
struct KeyColumns {
  size_t instance = 0;
  size_t time = 1;
  bool operator==(const KeyColumns&) const = default;
};

// What every row of a load must hold, as the validation pass found it.
struct KeyBounds {
  KeyColumns columns;
  PgObject instance;     // every row's instance value
  int64_t min_time = 0;  // microseconds since 2000-01-01, the server's timestamp value
  int64_t max_time = 0;
  uint64_t records = 0;  // the rows of the file
};

// Whether two values of one column are equal the way the server's btree equality for the
// column's type sees them (and with it a range partition's bound): numerics equal whatever
// their display scale (1.0 = 1.00), char(n) without its trailing blanks, zero equal to minus
// zero and NaN to NaN for floats, texts byte by byte. NULL equals nothing.
bool same_key_value(const std::optional<PgObject>& a, const std::optional<PgObject>& b);

// 294277-01-01 00:00:00, the first timestamp the server cannot hold (microseconds since
// 2000-01-01): a partition's exclusive upper bound must lie before it.
inline constexpr int64_t kEndTimestamp = 9'223'371'331'200'000'000;

// A time (microseconds since 2000-01-01) as the server's timestamp output writes it and its
// input reads it back, for a partition bound: "2024-01-31 11:00:00.500". Years past 9999 keep
// all their digits, years before 1 count back from 1 BC with a trailing " BC"; the fraction
// appears only when it is not zero: three digits for whole milliseconds, else six.
std::string timestamp_text(int64_t micros);

// Whether `text`, read as an unquoted field of `column`, is `value` as same_key_value sees it:
// how a program checks that an identifier it read from the file by other means is the one the
// validation pass found. A text that does not parse is no value.
bool text_is_key_value(std::string_view text, const ColumnDescription& column, const PgObject& value);

}  // namespace tarn
