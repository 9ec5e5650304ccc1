#include "tarn/src/types/timestamp.h"

#include <cstring>
#include <string>

#include "tarn/column_type.h"
#include "tarn/src/types/datetime.h"
#include "tarn/src/types/digit_words.h"

namespace tarn::types::timestamp {

namespace datetime = types::datetime;

namespace {

types::Error failure(support::ErrorPtr cause, std::string_view text, std::string_view format) {
  return types::Error::parse_value(std::move(cause), PgType::with_format(PgType::Kind::kTimestamp, std::string(format)),
                                   text);
}

types::Error range_failure(datetime::Error::Kind kind, std::string_view text, std::string_view format) {
  return failure(support::share(datetime::Error(kind)), text, format);
}

// tm2timestamp with its checks, in the server's order.
tl::expected<int64_t, datetime::Error::Kind> to_microseconds(const datetime::CivilDate& date,
                                                             const datetime::TimeOfDay& time) {
  using Kind = datetime::Error::Kind;
  if (!datetime::is_valid_julian(date.year, date.month)) return tl::unexpected(Kind::kJulianDayOverflow);
  const int64_t days = datetime::days_from_civil(date.year, date.month, date.day);
  int64_t day_start;
  if (__builtin_mul_overflow(days, datetime::kUsecsPerDay, &day_start)) {
    return tl::unexpected(Kind::kTimestampMajorOverflow);
  }
  // The sum may wrap; the server detects that by the sign, as here.
  const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(day_start) + static_cast<uint64_t>(time.microseconds()));
  if (days > 0 && t < 0) return tl::unexpected(Kind::kJustBarelyOverflow);
  if (t < datetime::kMinTimestamp || t >= datetime::kEndTimestamp) {
    return tl::unexpected(Kind::kJustOutOfRangeTimestamp);
  }
  return t;
}

bool special(std::string_view text, Timestamp& timestamp) {
  if (text == "epoch") {
    timestamp.microseconds = datetime::kUnixEpochUsecs;
  } else if (text == "infinity") {
    timestamp.microseconds = kInfinity;
  } else if (text == "-infinity") {
    timestamp.microseconds = kMinusInfinity;
  } else {
    return false;
  }
  return true;
}

}  // namespace

tl::expected<Timestamp, types::Error> Timestamp::try_parse_pattern(std::string_view text, std::string_view format) {
  Timestamp timestamp;
  if (special(text, timestamp)) return timestamp;
  datetime::Parsed parsed;
  auto read = datetime::parse(text, format, parsed);
  if (!read) return tl::unexpected(failure(support::share(read.error()), text, format));
  auto both = datetime::to_datetime(parsed);
  if (!both) return tl::unexpected(failure(support::share(both.error()), text, format));
  auto t = to_microseconds(both->first, both->second);
  if (!t) return tl::unexpected(range_failure(t.error(), text, format));
  timestamp.microseconds = *t;
  return timestamp;
}

namespace {

// The date and time of day last read by the fixed readers on this thread. Metrics files hold
// runs of rows of the same second, so the 19 bytes "YYYY-MM-DD HH:MM:SS" are usually those of
// the row before, whose value is a function of those bytes alone: only the fraction is left to
// read.
struct RecentSecond {
  char text[19];
  int64_t microseconds;  // of the whole second
  bool valid = false;
};
thread_local RecentSecond recent_second;

constexpr int64_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

// The fraction of "YYYY-MM-DD HH:MM:SS.F" with one to eight digits F, as microseconds (digits
// past the sixth dropped), read from the text's last eight bytes at once. False for any other
// text, which datetime::fixed::fraction then reads.
bool short_fraction(std::string_view text, int64_t& microseconds) {
  if (text.size() < 21 || text.size() > 28 || text[19] != '.') return false;
  const auto digits = static_cast<unsigned>(text.size() - 20);
  uint64_t value;
  if (!digit_words::trailing_value(digit_words::load(text.data() + text.size() - 8), digits, value)) return false;
  const auto v = static_cast<int64_t>(value);
  microseconds = digits <= 6 ? v * kPowersOfTen[6 - digits] : v / kPowersOfTen[digits - 6];
  return true;
}

}  // namespace

tl::expected<Timestamp, types::Error> Timestamp::try_parse(std::string_view text, std::string_view format) {
  // "YYYY-MM-DD HH:MM:SS" with an optional fraction. Four-digit years keep every value far
  // inside the timestamp range, so no range check is needed here.
  if (text.size() < 19 || format != kDefaultTimestampFormat) return try_parse_pattern(text, format);
  RecentSecond& recent = recent_second;
  if (!recent.valid || std::memcmp(text.data(), recent.text, sizeof recent.text) != 0) {
    int64_t days, seconds;
    if (text[10] != ' ' || !datetime::fixed::date(text.data(), days) ||
        !datetime::fixed::time(text.data() + 11, seconds)) {
      return try_parse_pattern(text, format);
    }
    std::memcpy(recent.text, text.data(), sizeof recent.text);
    recent.microseconds = days * datetime::kUsecsPerDay + seconds * datetime::kUsecsPerSec;
    recent.valid = true;
  }
  int64_t micros;
  if (short_fraction(text, micros) || datetime::fixed::fraction(text.substr(19), micros)) {
    return Timestamp{recent.microseconds + micros};
  }
  return try_parse_pattern(text, format);
}

}  // namespace tarn::types::timestamp
