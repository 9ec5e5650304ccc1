// Values of time and time with time zone columns.
//
//   time                 microseconds since midnight                          8 bytes
//   time with time zone  microseconds since midnight, then the zone as       12 bytes
//                        seconds WEST of UTC (the negated UTC offset: +03:00 is -10800)
#pragma once

#include <cstdint>
#include <string_view>

#include <tl/expected.hpp>

#include "tarn/src/types/error.h"

namespace tarn::types::time {

struct Time {
  int64_t microseconds = 0;

  // The field text of a time column with pattern `format` (types/datetime.h); there are no
  // special texts. The fraction is truncated to microseconds. A leap second 60 counts as a
  // full second, so 23:59:60 is 24:00:00, the largest time; later texts (23:59:60.5) are out
  // of range. Failures are ParseValue with the column type and the reader's error.
  static tl::expected<Time, types::Error> try_parse(std::string_view text, std::string_view format);
  // As try_parse, always through the general pattern reader.
  static tl::expected<Time, types::Error> try_parse_pattern(std::string_view text, std::string_view format);

  bool operator==(const Time&) const = default;
};

struct TimeTz {
  int64_t microseconds = 0;
  int32_t zone = 0;  // seconds west of UTC; 0 when the pattern reads no offset

  // As Time::try_parse, and the UTC offset the pattern reads, which must lie within 15:59 of
  // UTC as the server's own input requires (+16:00 and beyond are refused).
  static tl::expected<TimeTz, types::Error> try_parse(std::string_view text, std::string_view format);
  static tl::expected<TimeTz, types::Error> try_parse_pattern(std::string_view text, std::string_view format);

  bool operator==(const TimeTz&) const = default;
};

}  // namespace tarn::types::time
