// Values of timestamp columns: microseconds since 2000-01-01 00:00:00, eight bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <tl/expected.hpp>

#include "tarn/src/types/error.h"

namespace tarn::types::timestamp {

inline constexpr int64_t kInfinity = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

struct Timestamp {
  int64_t microseconds = 0;

  // The field text of a timestamp column with pattern `format`: the lower-case special texts
  // "epoch", "infinity" and "-infinity", or a text the pattern reads into a date and a time
  // of day (types/datetime.h). A UTC offset the pattern reads does not change the value. The
  // fraction is truncated to microseconds. The result must lie from 4714-11-24 BC 00:00:00
  // up to, not including, 294277-01-01 00:00:00. Failures are ParseValue with the column
  // type, caused by the reader's error or a types::datetime::Error.
  static tl::expected<Timestamp, types::Error> try_parse(std::string_view text, std::string_view format);
  // As try_parse, always through the general pattern reader.
  static tl::expected<Timestamp, types::Error> try_parse_pattern(std::string_view text, std::string_view format);

  bool operator==(const Timestamp&) const = default;
};

}  // namespace tarn::types::timestamp
