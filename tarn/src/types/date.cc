/*
 * Reads the field text of a date column into a count of days since 2000-01-01. A ten-character
 * text in the default format goes first to a fixed-position reader. Any other text is tried as a
 * special word, then read by the general pattern reader and checked against the server's range.
 * Each failure is wrapped as a parse error that names the date type with its format and the text.
 */
#include "tarn/src/types/date.h"

#include <string>

#include "tarn/column_type.h"
#include "tarn/src/types/datetime.h"

namespace tarn::types::date {

namespace datetime = types::datetime;

namespace {

// The column type is rebuilt from `format`, so the error shows the pattern that failed along with
// the text.
types::Error failure(support::ErrorPtr cause, std::string_view text, std::string_view format) {
  return types::Error::parse_value(std::move(cause), PgType::with_format(PgType::Kind::kDate, std::string(format)),
                                   text);
}

// Only these exact lower-case texts match. "Epoch" or " infinity" fall through to the pattern
// reader and fail there unless the pattern reads them.
bool special(std::string_view text, Date& date) {
  if (text == "epoch") {
    date.days = datetime::kUnixEpochDays;
  } else if (text == "infinity") {
    date.days = kInfinity;
  } else if (text == "-infinity") {
    date.days = kMinusInfinity;
  } else {
    return false;
  }
  return true;
}

}  // namespace

tl::expected<Date, types::Error> Date::try_parse_pattern(std::string_view text, std::string_view format) {
  Date date;
  // Special words are tried before the pattern, so they are accepted whatever the format is.
  if (special(text, date)) return date;
  datetime::Parsed parsed;
  auto read = datetime::parse(text, format, parsed);
  if (!read) return tl::unexpected(failure(support::share(read.error()), text, format));
  auto civil = datetime::to_date(parsed);
  if (!civil) return tl::unexpected(failure(support::share(civil.error()), text, format));
  // Outside the server's date range the day number is no date the server can show (and far
  // outside it the Julian-day formula itself fails); both ends are refused alike.
  if (!datetime::is_valid_julian(civil->year, civil->month)) {
    return tl::unexpected(
        failure(support::share(datetime::Error(datetime::Error::Kind::kJulianDayOverflow)), text, format));
  }
  const int64_t days = datetime::days_from_civil(civil->year, civil->month, civil->day);
  // kEndDateDays is exclusive: the last day accepted is the one just before it.
  if (days < datetime::kMinDateDays || days >= datetime::kEndDateDays) {
    return tl::unexpected(
        failure(support::share(datetime::Error(datetime::Error::Kind::kJulianDayOverflow)), text, format));
  }
  date.days = static_cast<int32_t>(days);
  return date;
}

tl::expected<Date, types::Error> Date::try_parse(std::string_view text, std::string_view format) {
  int64_t days;
  // None of the special words has ten characters, so they never take this path. A text the fixed
  // reader refuses is read again by the pattern reader.
  if (text.size() == 10 && format == kDefaultDateFormat && datetime::fixed::date(text.data(), days)) {
    return Date{static_cast<int32_t>(days)};
  }
  return try_parse_pattern(text, format);
}

}  // namespace tarn::types::date
