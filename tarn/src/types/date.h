// Values of date columns: days since 2000-01-01, four bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

#include <tl/expected.hpp>

#include "tarn/src/types/error.h"

namespace tarn::types::date {

inline constexpr int32_t kInfinity = std::numeric_limits<int32_t>::max();
inline constexpr int32_t kMinusInfinity = std::numeric_limits<int32_t>::min();

struct Date {
  int32_t days = 0;

  // The field text of a date column with pattern `format`: the lower-case special texts
  // "epoch", "infinity" and "-infinity", or a text the pattern reads into a date (see
  // types/datetime.h). The date must lie within the server's range, 4714-11-24 BC to
  // 5874897-12-31. Failures are ParseValue with the column type and the reader's error.
  static tl::expected<Date, types::Error> try_parse(std::string_view text, std::string_view format);
  // As try_parse, always through the general pattern reader (no fixed-position fast path).
  static tl::expected<Date, types::Error> try_parse_pattern(std::string_view text, std::string_view format);

  bool operator==(const Date&) const = default;
};

}  // namespace tarn::types::date
