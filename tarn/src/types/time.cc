/*
 * Parses the field text of time and time-with-time-zone columns into microseconds since midnight,
 * plus a zone for the latter. Each try_parse first tries a fixed-width reader that only accepts
 * the default format at its exact length, and otherwise falls back to try_parse_pattern.
 * try_parse_pattern goes through read, which runs the general pattern reader and then caps the
 * result at 24:00:00. Reader errors are wrapped by failure into ParseValue errors that carry the
 * column kind and format. Both TimeTz paths end in with_zone, which checks the offset limit and
 * turns the offset into seconds west.
 */
#include "tarn/src/types/time.h"

#include <string>

#include <fmt/format.h>

#include "tarn/column_type.h"
#include "tarn/src/types/datetime.h"

namespace tarn::types::time {

namespace datetime = types::datetime;

namespace {

// The type is rebuilt with the caller's format, so the error names the pattern that failed, not
// the kind's default.
types::Error failure(support::ErrorPtr cause, PgType::Kind kind, std::string_view text, std::string_view format) {
  return types::Error::parse_value(std::move(cause), PgType::with_format(kind, std::string(format)), text);
}

// The time of day and offset of a text, or the reader's error.
tl::expected<std::pair<int64_t, int32_t>, datetime::FormatError> read(std::string_view text, std::string_view format) {
  datetime::Parsed parsed;
  if (auto read = datetime::parse(text, format, parsed); !read) return tl::unexpected(read.error());
  auto time = datetime::to_time(parsed);
  if (!time) return tl::unexpected(time.error());
  // The server's time type ends at 24:00:00; only a leap second with a fraction gets past it.
  const int64_t microseconds = time->microseconds();
  // Exactly kUsecsPerDay passes, so 23:59:60 becomes 24:00:00. 23:59:60.5 is 500000 microseconds
  // past it and is refused.
  if (microseconds > datetime::kUsecsPerDay) {
    return tl::unexpected(datetime::FormatError(datetime::FormatError::Kind::kOutOfRange));
  }
  return std::pair{microseconds, datetime::offset_seconds(parsed)};
}

// The server keeps a time zone within 15:59:59 of UTC (its input refuses "+16:00"), so a
// larger offset would be stored but never read back by a restore.
constexpr int32_t kZoneLimitSeconds = 16 * 3600;

tl::expected<TimeTz, types::Error> with_zone(int64_t microseconds, int32_t offset_seconds, std::string_view text,
                                             std::string_view format) {
  // The limit is 57600 seconds: +15:59:59 (57599) passes, while +16:00 and -16:00 are refused.
  if (offset_seconds >= kZoneLimitSeconds || offset_seconds <= -kZoneLimitSeconds) {
    // For -57600 the message reads "-16:00": magnitude 57600 gives 57600 / 3600 = 16 hours and
    // 57600 / 60 % 60 = 0 minutes.
    const int32_t magnitude = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    auto cause = support::share(
        support::TextError(fmt::format("time zone offset {}{:02}:{:02} is beyond the server's limit of 15:59",
                                       offset_seconds < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60)));
    return tl::unexpected(failure(std::move(cause), PgType::Kind::kTimeTz, text, format));
  }
  // The offset is negated into seconds west, so +03:00 (10800) is stored as -10800.
  return TimeTz{microseconds, -offset_seconds};
}

}  // namespace

tl::expected<Time, types::Error> Time::try_parse_pattern(std::string_view text, std::string_view format) {
  auto value = read(text, format);
  if (!value) return tl::unexpected(failure(support::share(value.error()), PgType::Kind::kTime, text, format));
  return Time{value->first};
}

tl::expected<Time, types::Error> Time::try_parse(std::string_view text, std::string_view format) {
  int64_t seconds;
  // The fast path only takes exactly eight bytes in the default format. If fixed::time rejects
  // them, the pattern reader decides, so this path never reports an error itself.
  if (text.size() == 8 && format == kDefaultTimeFormat && datetime::fixed::time(text.data(), seconds)) {
    // Eight bytes hold no fraction, so whole seconds scale straight to microseconds.
    return Time{seconds * datetime::kUsecsPerSec};
  }
  return try_parse_pattern(text, format);
}

tl::expected<TimeTz, types::Error> TimeTz::try_parse_pattern(std::string_view text, std::string_view format) {
  auto value = read(text, format);
  if (!value) return tl::unexpected(failure(support::share(value.error()), PgType::Kind::kTimeTz, text, format));
  return with_zone(value->first, value->second, text, format);
}

tl::expected<TimeTz, types::Error> TimeTz::try_parse(std::string_view text, std::string_view format) {
  int64_t seconds;
  int32_t offset;
  // Fourteen bytes are the eight of the time followed by six that fixed::offset reads from byte 8.
  if (text.size() == 14 && format == kDefaultTimeTzFormat && datetime::fixed::time(text.data(), seconds) &&
      datetime::fixed::offset(text.data() + 8, offset)) {
    // The fast path also goes through with_zone, so the 16-hour limit and the negation to seconds
    // west apply to it too.
    return with_zone(seconds * datetime::kUsecsPerSec, offset, text, format);
  }
  return try_parse_pattern(text, format);
}

}  // namespace tarn::types::time
