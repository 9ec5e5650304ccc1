// The date and time pattern reader and the date, timestamp, time and time-with-zone column
// conversions on arbitrary text.
//
// Input: a byte picks a pattern from fuzz/patterns.h, or, for the last choice, the pattern is
// the input up to its first line feed; the rest is the text.
//
// Invariants:
//  - the fixed-position readers of the default patterns and the general pattern reader give
//    the same value or the same error, for every column type;
//  - a date or timestamp read, written back with the default pattern, reads as the same value,
//    and its day count survives the way through the calendar and back;
//  - a time lies within the day (23:59:60 at most) and a zone within a day's offset.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_input.h"
#include "fuzz/patterns.h"
#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "tarn/src/types/date.h"
#include "tarn/src/types/datetime.h"
#include "tarn/src/types/time.h"
#include "tarn/src/types/timestamp.h"

namespace {

namespace datetime = tarn::types::datetime;
using tarn::types::date::Date;
using tarn::types::time::Time;
using tarn::types::time::TimeTz;
using tarn::types::timestamp::Timestamp;

template <class T>
std::string describe(const T& result) {
  if (!result) return support::error_chain(result.error());
  if constexpr (requires { result->zone; })
    return fmt::format("{} zone {}", result->microseconds, result->zone);
  else if constexpr (requires { result->days; })
    return fmt::format("{} days", result->days);
  else
    return fmt::format("{} us", result->microseconds);
}

// Both readers of one column type must say the same.
template <class T>
void check_same(const char* type, const T& fast, const T& general, const std::string& context) {
  if (describe(fast) != describe(general)) {
    scree_fuzz::fail("the fixed-position and the pattern reader disagree",
                     fmt::format("{} {}\nfixed: {}\npattern: {}", type, context, describe(fast), describe(general)));
  }
}

// "%Y-%m-%d": a year of four digits or more, with a sign before it when negative.
std::string date_text(const datetime::CivilDate& date) {
  return fmt::format("{}{:04}-{:02}-{:02}", date.year < 0 ? "-" : "", date.year < 0 ? -int64_t{date.year} : date.year,
                     date.month, date.day);
}

void check_date(const Date& date, const std::string& context) {
  if (date.days == tarn::types::date::kInfinity || date.days == tarn::types::date::kMinusInfinity) return;
  const datetime::CivilDate civil = datetime::civil_from_days(date.days);
  if (datetime::days_from_civil(civil.year, civil.month, civil.day) != date.days) {
    scree_fuzz::fail("a day count does not survive the calendar", fmt::format("{}\n{} days", context, date.days));
  }
  const std::string written = date_text(civil);
  auto again = Date::try_parse(written, tarn::kDefaultDateFormat);
  if (!again || again->days != date.days) {
    scree_fuzz::fail("a date written back reads differently",
                     fmt::format("{}\n{} days written {} read {}", context, date.days, written, describe(again)));
  }
}

void check_timestamp(const Timestamp& timestamp, const std::string& context) {
  const int64_t us = timestamp.microseconds;
  if (us == tarn::types::timestamp::kInfinity || us == tarn::types::timestamp::kMinusInfinity) return;
  if (us < datetime::kMinTimestamp || us >= datetime::kEndTimestamp) {
    scree_fuzz::fail("a timestamp out of range accepted", fmt::format("{}\n{} us", context, us));
  }
  const int64_t days =
      us >= 0 ? us / datetime::kUsecsPerDay : -((-us + datetime::kUsecsPerDay - 1) / datetime::kUsecsPerDay);
  const int64_t of_day = us - days * datetime::kUsecsPerDay;
  const std::string written =
      fmt::format("{} {:02}:{:02}:{:02}.{:06}", date_text(datetime::civil_from_days(days)), of_day / 3'600'000'000,
                  of_day / 60'000'000 % 60, of_day / 1'000'000 % 60, of_day % 1'000'000);
  auto again = Timestamp::try_parse(written, tarn::kDefaultTimestampFormat);
  if (!again || again->microseconds != us) {
    scree_fuzz::fail("a timestamp written back reads differently",
                     fmt::format("{}\n{} us written {} read {}", context, us, written, describe(again)));
  }
}

void check_time(int64_t microseconds, const std::string& context) {
  if (microseconds < 0 || microseconds > datetime::kUsecsPerDay) {
    scree_fuzz::fail("a time outside the day", fmt::format("{}\n{} us", context, microseconds));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scree_fuzz::Input input(data, size);
  const uint8_t choice = input.byte();
  std::string_view pattern;
  if (choice % (std::size(scree_fuzz::kPatterns) + 1) == std::size(scree_fuzz::kPatterns)) {
    pattern = input.until('\n');
  } else {
    pattern = scree_fuzz::pattern(choice);
  }
  const std::string_view text = input.rest();
  const std::string context = fmt::format("pattern {} text {}", support::quote(pattern), support::quote(text));

  datetime::Parsed parsed;
  if (datetime::parse(text, pattern, parsed)) {
    (void)datetime::to_date(parsed);
    (void)datetime::to_time(parsed);
    (void)datetime::to_datetime(parsed);
  }

  const auto date = Date::try_parse(text, pattern);
  check_same("date", date, Date::try_parse_pattern(text, pattern), context);
  if (date) check_date(*date, context);

  const auto timestamp = Timestamp::try_parse(text, pattern);
  check_same("timestamp", timestamp, Timestamp::try_parse_pattern(text, pattern), context);
  if (timestamp) check_timestamp(*timestamp, context);

  const auto time = Time::try_parse(text, pattern);
  check_same("time", time, Time::try_parse_pattern(text, pattern), context);
  if (time) check_time(time->microseconds, context);

  const auto time_tz = TimeTz::try_parse(text, pattern);
  check_same("time with time zone", time_tz, TimeTz::try_parse_pattern(text, pattern), context);
  if (time_tz) {
    check_time(time_tz->microseconds, context);
    if (time_tz->zone <= -datetime::kSecsPerDay || time_tz->zone >= datetime::kSecsPerDay) {
      scree_fuzz::fail("a zone beyond a day", fmt::format("{}\nzone {}", context, time_tz->zone));
    }
  }
  return 0;
}
