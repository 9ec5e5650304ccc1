// Date and time texts: a strftime-style pattern reader and the server's calendar arithmetic.
//
// The server counts dates as days and timestamps as microseconds since 2000-01-01 00:00:00
// (the "PostgreSQL epoch"), on the proleptic Gregorian calendar with astronomical year
// numbers (year 0 is 1 BC, year -1 is 2 BC).
//
// Pattern reader. `parse` walks a pattern and a text side by side and gathers the fields the
// pattern names into a `Parsed`; `to_date`, `to_time` and `to_datetime` then build a value
// from them. Ordinary pattern characters match themselves exactly (no whitespace is skipped
// anywhere) and the whole text must be consumed. Specifiers:
//
//   %Y  year: an optional sign, then digits. Without a sign at most four digits are read when
//       the pattern reads a digit next ("%Y%m%d"), else all of them ("294276-12-31").
//   %y  two-digit year, 1-2 digits: 00-68 are 2000-2068, 69-99 are 1969-1999
//   %m  month 1-12          %d  day 1-31 (both one or two digits)
//   %e  day 1-31 like %d, optionally preceded by one space (" 5")
//   %j  day of the year 1-366, one to three digits
//   %b  %h  %B  month name, English, any letter case: "Jan" or "January"
//   %a  %A  weekday name, likewise ("Mon", "Monday"); must agree with the date
//   %H  hour 0-23           %I  hour 1-12, with %p: AM or PM in any letter case
//   %M  minute 0-59         %S  second 0-60 (60: a leap second)
//   %.f an optional fraction: a point and at least one digit, or nothing at all
//   %f  fraction digits without the point, at least one
//       Of a fraction the first nine digits count (nanoseconds); further digits are read
//       and ignored.
//   %s  seconds since 1970-01-01 00:00:00 UTC, optionally negative
//   %z  UTC offset: sign, two-digit hours 00-23, an optional colon, two-digit minutes 00-59
//   %:z UTC offset with the colon required ("+03:00")
//   %T = %H:%M:%S   %R = %H:%M   %F = %Y-%m-%d   %D = %m/%d/%y   %% = a percent sign
//
// A field read twice (%Y and %y, %m and %b, %H and %I%p, a date and %s) must agree.
//
// The four default patterns of the date and time columns are on every loader's hot path;
// the column conversions (types/date.h, time.h, timestamp.h) read them at fixed positions
// and use this reader only for other patterns and for texts of unusual shape.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace tarn::types::datetime {

inline constexpr int64_t kUsecsPerSec = 1'000'000;
inline constexpr int64_t kSecsPerDay = 86'400;
inline constexpr int64_t kUsecsPerDay = 86'400'000'000;
// 4714-11-24 BC 00:00:00, the first instant of Julian day 0.
inline constexpr int64_t kMinTimestamp = -211'813'488'000'000'000;
// 294277-01-01 00:00:00, exclusive.
inline constexpr int64_t kEndTimestamp = 9'223'371'331'200'000'000;
// The first and the excluded last day the server's date type can show: Julian days 0 and
// 2147483494 (5874898-01-01), relative to 2000-01-01.
inline constexpr int64_t kMinDateDays = -2'451'545;
inline constexpr int64_t kEndDateDays = 2'145'031'949;
// 1970-01-01 relative to 2000-01-01.
inline constexpr int32_t kUnixEpochDays = -10'957;
inline constexpr int64_t kUnixEpochUsecs = -946'684'800'000'000;

// Range faults of the date and timestamp arithmetic, named after the server's messages.
class Error : public support::ErrorBase {
 public:
  enum class Kind : uint8_t {
    kJulianDayOverflow,        // "Overflow in Julian-day routines"
    kTimestampMajorOverflow,   // "Timestamp major overflow"
    kJustBarelyOverflow,       // "Just-barely overflow"
    kJustOutOfRangeTimestamp,  // "Just-out-of-range timestamp"
  };
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

// Faults of the pattern reader.
class FormatError : public support::ErrorBase {
 public:
  enum class Kind : uint8_t {
    kOutOfRange,  // "input is out of range": a field outside its range, a day the month lacks
    kImpossible,  // "no possible date and time matching input": fields that disagree
    kNotEnough,   // "input is not enough for unique date and time"
    kInvalid,     // "input contains invalid characters": text not matching the pattern
    kTooShort,    // "premature end of input"
    kTooLong,     // "trailing input"
    kBadFormat,   // "bad or unsupported format string"
  };
  explicit FormatError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  std::string message() const override;

 private:
  Kind kind_;
};

struct CivilDate {
  int32_t year = 0;  // astronomical: 0 is 1 BC
  int32_t month = 1;
  int32_t day = 1;
  bool operator==(const CivilDate&) const = default;
};

struct TimeOfDay {
  int32_t hour = 0;
  int32_t minute = 0;
  int32_t second = 0;  // 0..60
  int32_t nanosecond = 0;
  bool operator==(const TimeOfDay&) const = default;

  // Microseconds since midnight; a leap second counts as the sixtieth second of its minute,
  // so 23:59:60 is 86 400 000 000. The fraction is truncated to microseconds.
  int64_t microseconds() const {
    return (int64_t{hour} * 3600 + int64_t{minute} * 60 + second) * kUsecsPerSec + nanosecond / 1000;
  }
};

// The fields a pattern has read. Cheap to create; `parse` fills it.
class Parsed {
 public:
  enum Field : uint8_t {
    kYear,
    kYearMod100,
    kMonth,
    kDay,
    kOrdinal,
    kWeekday,  // 0 = Sunday
    kHour,
    kHour12,
    kPm,
    kMinute,
    kSecond,
    kNanosecond,
    kTimestamp,
    kOffset,  // seconds east of UTC
    kFieldCount,
  };

  bool has(Field field) const { return (set_ >> field) & 1u; }
  int64_t get(Field field) const { return values_[field]; }
  // Records a field; a field read before with another value is kImpossible.
  tl::expected<void, FormatError> set(Field field, int64_t value);

 private:
  uint32_t set_ = 0;
  int64_t values_[kFieldCount] = {};
};

// Reads `text` with `pattern` into `parsed` (see the top of this file).
tl::expected<void, FormatError> parse(std::string_view text, std::string_view pattern, Parsed& parsed);

// The date the fields name: year with month and day, or year with day of year, or %s.
tl::expected<CivilDate, FormatError> to_date(const Parsed& parsed);
// The time of day: hour (%H, or %I with %p) and minute, with optional second and fraction; or %s.
tl::expected<TimeOfDay, FormatError> to_time(const Parsed& parsed);
// Both, checked against %s when the pattern read it too.
tl::expected<std::pair<CivilDate, TimeOfDay>, FormatError> to_datetime(const Parsed& parsed);
// The UTC offset read, in seconds east of UTC; 0 when the pattern reads none.
inline int32_t offset_seconds(const Parsed& parsed) {
  return parsed.has(Parsed::kOffset) ? static_cast<int32_t>(parsed.get(Parsed::kOffset)) : 0;
}

// Whether the server's Julian-day routines can take the date: from 4714-11-01 BC on
// (IS_VALID_JULIAN without its upper bound, which the callers check on the day count).
inline bool is_valid_julian(int64_t year, int64_t month) { return year > -4713 || (year == -4713 && month >= 11); }

// Days since 2000-01-01 of a proleptic Gregorian date (the server's date2j minus the Julian day
// of 2000-01-01). REQUIRES: is_valid_julian(year, month).
inline int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  int64_t m;
  int64_t y;
  if (month > 2) {
    m = month + 1;
    y = year + 4800;
  } else {
    m = month + 13;
    y = year + 4799;
  }
  const int64_t century = y / 100;
  return y * 365 + y / 4 - century + century / 4 + 7834 * m / 256 + day - 2483712;
}

// The date of a day count relative to 2000-01-01; any count whose year fits 32 bits.
CivilDate civil_from_days(int64_t days);

inline bool is_leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// REQUIRES: 1 <= month <= 12.
inline int32_t days_in_month(int64_t year, int32_t month) {
  static constexpr int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Fixed-position readers for the canonical texts of the default patterns. Each accepts only
// the exact shape named, with every field in range, and returns false for anything else,
// which the caller then hands to the pattern reader (for the error, or for the other shapes
// the reader accepts, such as one-digit fields or five-digit years).
namespace fixed {

inline bool two_digits(const char* p, int32_t& value) {
  const unsigned hi = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned lo = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  value = static_cast<int32_t>(hi * 10 + lo);
  return hi <= 9 && lo <= 9;
}

// "YYYY-MM-DD" at p (10 bytes): days since 2000-01-01.
inline bool date(const char* p, int64_t& days) {
  int32_t century, year_of_century, month, day;
  if (!two_digits(p, century) || !two_digits(p + 2, year_of_century) || p[4] != '-' || !two_digits(p + 5, month) ||
      p[7] != '-' || !two_digits(p + 8, day)) {
    return false;
  }
  const int32_t year = century * 100 + year_of_century;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  days = days_from_civil(year, month, day);
  return true;
}

// "HH:MM:SS" at p (8 bytes): seconds since midnight, 60 allowed for a leap second.
inline bool time(const char* p, int64_t& seconds) {
  int32_t hour, minute, second;
  if (!two_digits(p, hour) || p[2] != ':' || !two_digits(p + 3, minute) || p[5] != ':' || !two_digits(p + 6, second) ||
      hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  seconds = int64_t{hour} * 3600 + minute * 60 + second;
  return true;
}

// "" or ".D...": a point and at least one digit, making up the whole rest of the text;
// microseconds (digits past the sixth are dropped).
inline bool fraction(std::string_view rest, int64_t& microseconds) {
  microseconds = 0;
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '.') return false;
  size_t i = 1;
  for (; i < rest.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(rest[i]) - unsigned{'0'};
    if (digit > 9) return false;
    if (i <= 6) microseconds = microseconds * 10 + digit;
  }
  for (; i <= 6; ++i) microseconds *= 10;
  return true;
}

// "+HH:MM" or "-HH:MM" at p (6 bytes): seconds east of UTC.
inline bool offset(const char* p, int32_t& seconds) {
  int32_t hours, minutes;
  if ((p[0] != '+' && p[0] != '-') || !two_digits(p + 1, hours) || p[3] != ':' || !two_digits(p + 4, minutes) ||
      hours > 23 || minutes > 59) {
    return false;
  }
  seconds = (hours * 3600 + minutes * 60) * (p[0] == '-' ? -1 : 1);
  return true;
}

}  // namespace fixed

}  // namespace tarn::types::datetime
