/*
 * Tests the date and time column readers. days_from_civil and civil_from_days are checked as exact
 * inverses that count day 0 as 2000-01-01, over the full range the readers accept. Each type's
 * try_parse runs on the default format and on other strftime-style formats, and outcome reduces
 * every result to one string. A success becomes its stored integer: days for dates, microseconds
 * for timestamps and times, and microseconds plus a zone in seconds for times with zone. A failure
 * becomes its innermost error message. The last test checks, over a large generated corpus, that
 * the fixed-position readers behind the default formats agree with the general pattern reader in
 * value and in full error chain.
 */
#include "tarn/src/types/datetime.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors/error.h"
#include "tarn/column_type.h"
#include "tarn/src/types/date.h"
#include "tarn/src/types/time.h"
#include "tarn/src/types/timestamp.h"

namespace tarn {
namespace {

using types::date::Date;
using types::time::Time;
using types::time::TimeTz;
using types::timestamp::Timestamp;
namespace datetime = types::datetime;

// The value as decimal text, or the innermost message of the failure (the reader's error or
// the range error), so that one table column holds either.
template <class T, class F>
std::string outcome(const tl::expected<T, types::Error>& result, F value) {
  // Walks source() down to the innermost cause, so tables compare the reader's or range error's
  // own message rather than the outer "Cannot to parse" wrapper.
  if (result) return value(*result);
  const support::ErrorBase* error = &result.error();
  while (error->source() != nullptr) error = error->source();
  return error->message();
}

std::string date(std::string_view text, std::string_view format = kDefaultDateFormat) {
  // A Date holds days from 2000-01-01.
  return outcome(Date::try_parse(text, format), [](Date d) { return std::to_string(d.days); });
}
std::string timestamp(std::string_view text, std::string_view format = kDefaultTimestampFormat) {
  // A Timestamp holds microseconds from 2000-01-01 00:00:00; 1970-01-01 is -10957 days ×
  // 86,400,000,000.
  return outcome(Timestamp::try_parse(text, format), [](Timestamp t) { return std::to_string(t.microseconds); });
}
std::string time_of(std::string_view text, std::string_view format = kDefaultTimeFormat) {
  return outcome(Time::try_parse(text, format), [](Time t) { return std::to_string(t.microseconds); });
}
std::string timetz(std::string_view text, std::string_view format = kDefaultTimeTzFormat) {
  return outcome(TimeTz::try_parse(text, format),
                 [](TimeTz t) { return fmt::format("{} {}", t.microseconds, t.zone); });
}

// Innermost messages the readers produce; the tables use them as expected outcomes.
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date and time matching input";
constexpr const char* kNotEnough = "input is not enough for unique date and time";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kBadFormat = "bad or unsupported format string";
constexpr const char* kJulian = "Overflow in Julian-day routines";

// Years use astronomical numbering, with year 0 before year 1. For example, 1970-01-01 lies 30 ×
// 365 days plus 7 leap days (1972 to 1996) before 2000-01-01, which gives -10957. Likewise,
// 2000-03-01 comes after 31 January days and 29 February days, which gives 60.
TEST(Calendar, KnownDayNumbers) {
  struct Case {
    int64_t year, month, day, days;
  } cases[] = {
      {2000, 1, 1, 0},           {1970, 1, 1, -10957},        {2000, 3, 1, 60},
      {1999, 12, 31, -1},        {2000, 2, 29, 59},           {1900, 3, 1, -36465},
      {0, 1, 1, -730485},        {-4713, 11, 24, -2451545},   {2100, 3, 1, 36584},
      {294277, 1, 1, 106751983}, {5874898, 1, 1, 2145031949},
  };
  for (const auto& c : cases) {
    // Each case is checked in both directions.
    EXPECT_EQ(datetime::days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const datetime::CivilDate back = datetime::civil_from_days(c.days);
    EXPECT_EQ(back, (datetime::CivilDate{static_cast<int32_t>(c.year), static_cast<int32_t>(c.month),
                                         static_cast<int32_t>(c.day)}));
  }
}

TEST(Calendar, DayNumbersAreConsecutiveAcrossTheJulianRange) {
  // Every day from 4714-11-24 BC to some 2700 AD, and a stride through the rest of the range.
  int64_t expected = datetime::days_from_civil(-4713, 11, 24);
  datetime::CivilDate date{-4713, 11, 24};
  auto step = [&] {
    // The step rolls over by days_in_month, so leap years follow that function's own rule.
    if (++date.day > datetime::days_in_month(date.year, date.month)) {
      date.day = 1;
      if (++date.month > 12) {
        date.month = 1;
        ++date.year;
      }
    }
  };
  for (; date.year < 2700; step(), ++expected) {
    ASSERT_EQ(datetime::days_from_civil(date.year, date.month, date.day), expected)
        << date.year << "-" << date.month << "-" << date.day;
    ASSERT_EQ(datetime::civil_from_days(expected), date) << expected;
  }
  // A stride of 9,999,991 days samples about 215 dates from 2000 up to the upper end, checking the
  // round trip only.
  for (int64_t days = 0; days < 2'145'031'949; days += 9'999'991) {
    const datetime::CivilDate d = datetime::civil_from_days(days);
    ASSERT_EQ(datetime::days_from_civil(d.year, d.month, d.day), days);
  }
}

// Only lowercase epoch, infinity and -infinity are special. The two infinities map to the extremes
// of int32. Accepted dates run from -4713-11-24 to 5874897-12-31, and the day outside either end
// gives the Julian overflow message.
TEST(DateColumn, DefaultFormatAndSpecialTexts) {
  struct Case {
    const char* text;
    std::string expect;
  } cases[] = {
      {"2000-01-01", "0"},
      {"1970-01-01", "-10957"},
      {"2000-03-01", "60"},
      {"1999-12-31", "-1"},
      {"2000-1-1", "0"},
      {"+2000-01-01", "0"},
      {"0000-01-01", "-730485"},
      {"-0044-03-15", std::to_string(datetime::days_from_civil(-44, 3, 15))},
      {"-4713-11-24", "-2451545"},
      {"-4713-11-23", kJulian},
      {"-4714-12-31", kJulian},
      {"5874897-12-31", "2145031948"},
      {"5874898-01-01", kJulian},
      {"epoch", "-10957"},
      {"infinity", "2147483647"},
      {"-infinity", "-2147483648"},
      {"Epoch", kInvalid},
      {"INFINITY", kInvalid},
      {"2000-02-30", kOutOfRange},
      {"2001-02-29", kOutOfRange},
      {"2000-00-10", kOutOfRange},
      {"2000-13-10", kOutOfRange},
      {"2000-01-32", kOutOfRange},
      {" 2000-01-01", kInvalid},
      {"2000-01-01 ", kTooLong},
      {"2000/01/01", kInvalid},
      {"20000101", kTooShort},  // %Y takes every digit it finds, then the '-' is missing
      {"2000-01", kTooShort},
      {"2000-01-", kTooShort},
      {"2000-001-01", kOutOfRange},  // %m takes two digits: month 0
  };
  for (const auto& c : cases) EXPECT_EQ(date(c.text), c.expect) << c.text;
}

// Several rules show here. A field given twice, such as %Y with %y, %m twice, or %a against the
// date, must agree, or the result is kImpossible. Too few fields give kNotEnough. Time fields are
// read but ignored for dates. %s counts seconds from 1970, so 86400 is 1970-01-02, day -10956.
// Two-digit years from 69 on fall in the 1900s, and lower ones in the 2000s.
TEST(DateColumn, OtherFormats) {
  struct Case {
    const char* format;
    const char* text;
    std::string expect;
  } cases[] = {
      {"%d.%m.%Y", "29.02.2000", "59"},
      {"%Y%m%d", "20000301", "60"},  // unsigned %Y stops at four digits before another number
      {"%m/%d/%y", "12/31/99", "-1"},
      {"%D", "01/01/68", std::to_string(datetime::days_from_civil(2068, 1, 1))},
      {"%D", "01/01/69", std::to_string(datetime::days_from_civil(1969, 1, 1))},
      {"%Y-%j", "2000-060", "59"},
      {"%Y-%j", "2001-366", kOutOfRange},
      {"%Y-%j", "2000-367", kOutOfRange},
      {"%e %B %Y", " 1 January 2000", "0"},
      {"%e %b %Y", "1 FEB 2000", "31"},
      {"%e %b %Y", "1 Febr 2000", kInvalid},
      {"%a %F", "Sat 2000-01-01", "0"},
      {"%A %F", "Saturday 2000-01-01", "0"},
      {"%a %F", "Sun 2000-01-01", kImpossible},
      {"%Y-%m-%d %H:%M:%S", "2000-01-02 10:00:00", "1"},  // time fields do not matter
      {"%s", "86400", "-10956"},
      {"%Y-%m-%d %s", "1970-01-02 86400", "-10956"},
      {"%Y-%m-%d %s", "1970-01-03 86400", kImpossible},
      {"%Y %y-%m-%d", "1999 99-01-01", std::to_string(datetime::days_from_civil(1999, 1, 1))},
      {"%Y %y-%m-%d", "1999 98-01-01", kImpossible},
      {"%Y-%m-%d %m", "2000-01-01 02", kImpossible},
      {"%Y-%m", "2000-01", kNotEnough},
      {"%m-%d", "01-01", kNotEnough},
      {"%Y-%m-%d %Q", "2000-01-01 x", kBadFormat},
      {"%Y-%m-%", "2000-01-", kBadFormat},
      {"%Y-%m-%d%.3f", "2000-01-01", kBadFormat},
      {"100%% %F", "100% 2000-01-01", "0"},
      {"100%% %F", "100 2000-01-01", kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(date(c.text, c.format), c.expect) << c.format << " | " << c.text;
}

// Fractions are cut, not rounded, to six digits, and a seconds value of 60 carries into the next
// minute. Values stop at 294276-12-31 23:59:59.999999. Past it, the messages change in steps as
// the overflow grows, until a year that does not fit in 32 bits is refused as out of range by the
// reader itself.
TEST(TimestampColumn, DefaultFormat) {
  struct Case {
    const char* text;
    std::string expect;
  } cases[] = {
      {"2000-01-01 00:00:00", "0"},
      {"2000-01-01 00:00:01.5", "1500000"},
      {"1970-01-01 00:00:00", "-946684800000000"},
      {"epoch", "-946684800000000"},
      {"infinity", "9223372036854775807"},
      {"-infinity", "-9223372036854775808"},
      {"Epoch", kInvalid},
      {"INFINITY", kInvalid},
      // Fractions: truncated to microseconds; digits past the ninth are read and ignored.
      {"2000-01-01 00:00:00.1234567", "123456"},
      {"2000-01-01 00:00:00.999999999", "999999"},
      {"2000-01-01 00:00:00.0000009", "0"},
      {"2000-01-01 00:00:00.12345678912345", "123456"},
      {"2000-01-01 00:00:00.000001", "1"},
      {"1999-12-31 23:59:59.999999", "-1"},
      // A leap second is the first second of the next minute.
      {"2016-12-31 23:59:60", std::to_string((datetime::days_from_civil(2017, 1, 1)) * 86'400'000'000)},
      {"2000-01-01 00:00:60.5", "60500000"},
      {"2000-1-1 1:2:3", "3723000000"},
      {"+2000-01-01 00:00:00", "0"},
      {"-0001-12-31 23:59:59", std::to_string(datetime::days_from_civil(0, 1, 1) * 86'400'000'000 - 1'000'000)},
      // The range ends.
      {"-4713-11-24 00:00:00", "-211813488000000000"},
      {"-4713-11-23 23:59:59.999999", "Just-out-of-range timestamp"},
      {"-4713-10-31 00:00:00", kJulian},
      {"294276-12-31 23:59:59.999999", "9223371331199999999"},
      {"294277-01-01 00:00:00", "Just-out-of-range timestamp"},
      {"294277-01-09 00:00:00", "Just-out-of-range timestamp"},
      {"294277-01-09 05:00:00", "Just-barely overflow"},
      {"294277-01-10 00:00:00", "Timestamp major overflow"},
      {"2147483647-12-31 00:00:00", "Timestamp major overflow"},
      {"2147483648-01-01 00:00:00", kOutOfRange},
      // Shape faults.
      {"2000-01-01", kTooShort},
      {"2000-01-01 00:00", kTooShort},
      {"2000-01-01T00:00:00", kInvalid},
      {"2000-01-01  00:00:00", kInvalid},
      {"2000-01-01 00:00:00.", kTooShort},
      {"2000-01-01 00:00:00.x", kInvalid},
      {"2000-01-01 00:00:00,5", kTooLong},
      {"2000-01-01 00:00:00 ", kTooLong},
      {"2000-01-01 00:00:00.5 ", kTooLong},
      {"2000-01-01 00:00:00+01:00", kTooLong},
      {"2000-01-01 24:00:00", kOutOfRange},
      {"2000-01-01 00:60:00", kOutOfRange},
      {"2000-01-01 00:00:61", kOutOfRange},
      {"2000-02-30 00:00:00", kOutOfRange},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(c.text), c.expect) << c.text;
}

TEST(TimestampColumn, OtherFormats) {
  struct Case {
    const char* format;
    const char* text;
    std::string expect;
  } cases[] = {
      {"%d/%m/%Y %H:%M", "31/12/1999 23:59", "-60000000"},
      {"%Y%m%d%H%M%S", "20000101000001", "1000000"},
      {"%F %T", "2000-01-01 00:00:00", "0"},
      {"%FT%T%.f", "2000-01-01T00:00:00.25", "250000"},
      {"%D %R", "12/31/99 23:59", "-60000000"},
      {"%s", "946684800", "0"},
      {"%s", "-1", "-946684801000000"},
      {"%s%.f", "946684800.25", "250000"},
      {"%s", "9223372036854775807", kOutOfRange},
      {"%s", "99999999999999999999", kOutOfRange},
      {"%F %T %s", "2000-01-01 00:00:00 946684800", "0"},
      {"%F %T %s", "2000-01-01 00:00:01 946684800", kImpossible},
      {"%F %s", "2000-01-01 946684801", "1000000"},
      {"%T %s", "00:00:01 946684801", "1000000"},
      {"%T %s", "00:00:02 946684801", kImpossible},
      // An offset is read and does not move the value.
      {"%Y-%m-%dT%H:%M:%S%z", "2000-01-01T00:00:00+0100", "0"},
      {"%Y-%m-%dT%H:%M:%S%z", "2000-01-01T00:00:00-01:30", "0"},
      {"%Y-%m-%dT%H:%M:%S%:z", "2000-01-01T00:00:00+0100", kInvalid},
      {"%b %e %Y %I:%M:%S %p", "Jan  1 2000 12:00:00 AM", "0"},
      {"%b %e %Y %I:%M:%S %p", "jan 1 2000 12:00:01 pm", "43201000000"},
      {"%B %e %Y %I:%M:%S %p", "January 01 2000 01:00:00 PM", "46800000000"},
      {"%b %e %Y %I:%M:%S %p", "Jan 1 2000 13:00:00 PM", kOutOfRange},
      {"%F %H %I %p:%M", "2000-01-01 13 01 PM:00", "46800000000"},
      {"%F %H %I %p:%M", "2000-01-01 13 02 PM:00", kImpossible},
      {"%F %H %p:%M", "2000-01-01 13 AM:00", kImpossible},
      {"%F %I:%M", "2000-01-01 01:00", kNotEnough},
      {"%F %H", "2000-01-01 01", kNotEnough},
      {"%F", "2000-01-01", kNotEnough},
      {"%T", "00:00:00", kNotEnough},
      {"%a, %d %b %Y %T", "Sat, 01 Jan 2000 00:00:00", "0"},
      {"%a, %d %b %Y %T", "Sun, 01 Jan 2000 00:00:00", kImpossible},
      {"%F %H:%M:%S.%f", "2000-01-01 00:00:00.5", "500000"},
      {"%F %H:%M:%S.%f", "2000-01-01 00:00:00.", kTooShort},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp(c.text, c.format), c.expect) << c.format << " | " << c.text;
}

TEST(TimeColumns, TimeAndTimeWithZone) {
  struct Case {
    const char* format;
    const char* text;
    std::string expect;
  } time_cases[] = {
      {kDefaultTimeFormat, "00:00:00", "0"},
      {kDefaultTimeFormat, "23:59:59", "86399000000"},
      {kDefaultTimeFormat, "23:59:60", "86400000000"},
      {kDefaultTimeFormat, "12:30:60", "45060000000"},
      {kDefaultTimeFormat, "1:2:3", "3723000000"},
      {kDefaultTimeFormat, "24:00:00", kOutOfRange},
      {kDefaultTimeFormat, "12:00", kTooShort},
      {kDefaultTimeFormat, "12:00:00.5", kTooLong},
      {kDefaultTimeFormat, "12:00:00+01:00", kTooLong},
      {kDefaultTimeFormat, "allballs", kInvalid},
      {kDefaultTimeFormat, "epoch", kInvalid},
      {"%H:%M:%S%.f", "00:00:00.000001", "1"},
      {"%H:%M:%S%.f", "23:59:59.9999999", "86399999999"},
      // Past 24:00:00 there is no time of day.
      {"%H:%M:%S%.f", "23:59:60.5", kOutOfRange},
      {"%H:%M:%S%.f", "23:59:60", "86400000000"},
      {"%I:%M %p", "12:30 AM", "1800000000"},
      {"%H%M", "0930", "34200000000"},
      {"%H:%M:%S", "12:00:00", "43200000000"},
      {"%s", "3600", "3600000000"},
      {"%M:%S", "10:00", kNotEnough},
  };
  for (const auto& c : time_cases) EXPECT_EQ(time_of(c.text, c.format), c.expect) << c.format << " | " << c.text;

  // The zone is stored with its sign reversed: +03:00 becomes -10800 and -03:30 becomes 12600.
  // Offsets past 15:59 get their own message, and a format without a zone gives 0.
  Case timetz_cases[] = {
      {kDefaultTimeTzFormat, "12:00:00+03:00", "43200000000 -10800"},
      {kDefaultTimeTzFormat, "12:00:00-03:30", "43200000000 12600"},
      {kDefaultTimeTzFormat, "00:00:00+00:00", "0 0"},
      {kDefaultTimeTzFormat, "00:00:00-00:00", "0 0"},
      {kDefaultTimeTzFormat, "23:59:60+01:00", "86400000000 -3600"},
      {kDefaultTimeTzFormat, "12:00:00+15:59", "43200000000 -57540"},
      // The server keeps zones within 15:59 of UTC; its input refuses the rest.
      {kDefaultTimeTzFormat, "12:00:00+23:59", "time zone offset +23:59 is beyond the server's limit of 15:59"},
      {kDefaultTimeTzFormat, "12:00:00+24:00", kOutOfRange},
      {kDefaultTimeTzFormat, "12:00:00+01:60", kOutOfRange},
      {kDefaultTimeTzFormat, "12:00:00+0300", kInvalid},
      {kDefaultTimeTzFormat, "12:00:00+03", kTooShort},
      {kDefaultTimeTzFormat, "12:00:00Z", kInvalid},
      {kDefaultTimeTzFormat, "12:00:00", kTooShort},
      {kDefaultTimeTzFormat, "12:00:00+3:00", kInvalid},
      {kDefaultTimeTzFormat, "1:00:00+03:00", "3600000000 -10800"},
      {"%H:%M:%S", "12:00:00", "43200000000 0"},
      {"%H:%M:%S%z", "12:00:00+0530", "43200000000 -19800"},
      {"%H:%M:%S%.f%:z", "12:00:00.5-01:00", "43200500000 3600"},
      {"%H:%M:%S%.f%:z", "23:59:60.5+00:00", kOutOfRange},
  };
  for (const auto& c : timetz_cases) EXPECT_EQ(timetz(c.text, c.format), c.expect) << c.format << " | " << c.text;
}

// Each outer message names the text and the type. The error also keeps the column's PgType with
// its own format, not the default one.
TEST(DateTimeColumns, FailuresNameTheirOwnType) {
  auto chain = [](const auto& result) { return result ? std::string("ok") : support::error_chain(result.error()); };
  EXPECT_EQ(chain(Date::try_parse("2000-13-01", kDefaultDateFormat)),
            "Cannot to parse \"2000-13-01\" as date\nCaused by:\n  -> input is out of range");
  EXPECT_EQ(chain(Timestamp::try_parse("294277-01-01 00:00:00", kDefaultTimestampFormat)),
            "Cannot to parse \"294277-01-01 00:00:00\" as timestamp\nCaused by:\n  -> Just-out-of-range timestamp");
  EXPECT_EQ(chain(Time::try_parse("25:00:00", kDefaultTimeFormat)),
            "Cannot to parse \"25:00:00\" as time\nCaused by:\n  -> input is out of range");
  EXPECT_EQ(chain(TimeTz::try_parse("x", kDefaultTimeTzFormat)),
            "Cannot to parse \"x\" as time with time zone\nCaused by:\n  -> input contains invalid characters");
  // The error keeps the column's own format.
  auto failed = Timestamp::try_parse("x", "%s");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().pgtype(), PgType::with_format(PgType::Kind::kTimestamp, "%s"));
}

// The fixed-position readers of the default formats must give exactly what the pattern reader
// gives, value or error, for the canonical shapes they take and for near misses they hand on.
TEST(DefaultFormats, FastPathAgreesWithPatternReader) {
  // Includes the Gregorian edge cases 1900-02-29 (not a leap day) and 2400-02-29 (a leap day),
  // plus an impossible 2024-04-31.
  std::vector<std::string> dates = {"2000-01-01", "1999-12-31", "2000-02-29", "1900-02-29", "2400-02-29",
                                    "0000-01-01", "9999-12-31", "0001-03-01", "2024-04-31", "2024-06-30"};
  // A fixed seed keeps the corpus the same on every run.
  std::mt19937_64 random(20240229);
  for (int i = 0; i < 3000; ++i) {
    // Months run 0 to 13 and days 0 to 32, so many dates fall outside the valid range and test the
    // error paths too.
    dates.push_back(fmt::format("{:04}-{:02}-{:02}", random() % 10000, random() % 14, random() % 33));
  }
  std::vector<std::string> times = {"00:00:00", "23:59:59", "23:59:60", "12:34:56", "24:00:00", "00:60:00"};
  for (int i = 0; i < 1000; ++i)
    times.push_back(fmt::format("{:02}:{:02}:{:02}", random() % 25, random() % 61, random() % 62));
  // The fraction suffixes cover several kinds of text: empty, a bare dot, more than six and more
  // than nine digits, non-digits at different positions, a doubled dot, and a digit without a dot.
  const std::string fractions[] = {"",
                                   ".",
                                   ".0",
                                   ".5",
                                   ".05",
                                   ".123456",
                                   ".1234567",
                                   ".12345678",
                                   ".00000009",
                                   ".999999999",
                                   ".1234567890123",
                                   ".x",
                                   ".1234x67",
                                   "..123",
                                   ".12:",
                                   ".12a",
                                   ". 1",
                                   "5"};
  const std::string offsets[] = {"+00:00", "-00:00", "+03:00", "-11:30", "+23:59", "+24:00",
                                 "-01:60", "+0100",  "Z",      "+1:00",  "+01:0"};

  // Near misses: every character of a few canonical texts replaced, and texts cut short.
  auto mutations = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size(); ++i) {
      for (char c : std::string("09 -:.+xZ")) {
        std::string changed = text;
        changed[i] = c;
        out.push_back(changed);
      }
      out.push_back(text.substr(0, i));
    }
    return out;
  };

  size_t checked = 0;
  // Presence must match first, then either the values or the full error chains. A fatal assert
  // inside the lambda returns only from the lambda, but the test is still marked failed.
  auto same = [&](const auto& fast, const auto& general, const std::string& text) {
    ++checked;
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) {
      ASSERT_EQ(*fast, *general) << text;
    } else {
      ASSERT_EQ(support::error_chain(fast.error()), support::error_chain(general.error())) << text;
    }
  };

  std::vector<std::string> date_texts = dates;
  for (const auto& m : mutations("2000-02-29")) date_texts.push_back(m);
  for (const auto& text : date_texts) {
    same(Date::try_parse(text, kDefaultDateFormat), Date::try_parse_pattern(text, kDefaultDateFormat), text);
  }

  std::vector<std::string> time_texts = times;
  for (const auto& m : mutations("23:59:60")) time_texts.push_back(m);
  for (const auto& text : time_texts) {
    same(Time::try_parse(text, kDefaultTimeFormat), Time::try_parse_pattern(text, kDefaultTimeFormat), text);
    for (const auto& offset : offsets) {
      const std::string with_zone = text + offset;
      same(TimeTz::try_parse(with_zone, kDefaultTimeTzFormat),
           TimeTz::try_parse_pattern(with_zone, kDefaultTimeTzFormat), with_zone);
    }
  }
  for (const auto& m : mutations("12:00:00+03:00")) {
    same(TimeTz::try_parse(m, kDefaultTimeTzFormat), TimeTz::try_parse_pattern(m, kDefaultTimeTzFormat), m);
  }

  std::vector<std::string> timestamp_texts;
  for (size_t i = 0; i < dates.size(); ++i) {
    // There are 3010 dates, 1006 times and 18 fractions, so cycling by index pairs them in varied
    // combinations.
    timestamp_texts.push_back(dates[i] + " " + times[i % times.size()] + fractions[i % std::size(fractions)]);
  }
  for (const char* text : {"2016-12-31 23:59:60.1234567", "2024-01-31 10:00:00.509651", "2000-02-29 23:59:60"}) {
    for (const auto& m : mutations(text)) timestamp_texts.push_back(m);
  }
  // Runs of rows of the same second, as metrics files hold them: the date and time of the row
  // before are reused, so the fraction alone must decide, and any other byte must not match.
  for (const char* text :
       {"2024-01-31 10:00:00.1", "2024-01-31 10:00:00", "2024-01-31 10:00:00.x", "2024-01-31 10:00:00.999999",
        "2024-01-31 10:00:00 ", "2024-01-31 10:00:01.5", "2024-01-31 10:00:00.5", "2024-01-31 10:00:00.",
        "2024-02-31 10:00:00.5", "2024-01-31 10:00:00.5"}) {
    timestamp_texts.push_back(text);
  }
  for (const auto& text : timestamp_texts) {
    same(Timestamp::try_parse(text, kDefaultTimestampFormat),
         Timestamp::try_parse_pattern(text, kDefaultTimestampFormat), text);
  }
  // Guards against the corpus silently shrinking.
  EXPECT_GT(checked, 10000u);

  // The corpus does reach the fixed readers, and what they accept is what the reader reads.
  size_t fixed_dates = 0, fixed_timestamps = 0;
  for (const auto& text : date_texts) {
    int64_t days;
    // fixed::date takes exactly ten characters and returns false for text it does not take; such
    // texts are left to the pattern reader and skipped here.
    if (text.size() != 10 || !datetime::fixed::date(text.data(), days)) continue;
    ++fixed_dates;
    ASSERT_EQ(Date::try_parse_pattern(text, kDefaultDateFormat), Date{static_cast<int32_t>(days)}) << text;
  }
  for (const auto& text : timestamp_texts) {
    int64_t days, seconds, micros;
    // The fixed layout is a date in characters 0 to 9, a space at 10, a time in 11 to 18, and the
    // fraction from 19 on.
    if (text.size() < 19 || text[10] != ' ' || !datetime::fixed::date(text.data(), days) ||
        !datetime::fixed::time(text.data() + 11, seconds) || !datetime::fixed::fraction(text.substr(19), micros)) {
      continue;
    }
    ++fixed_timestamps;
    ASSERT_EQ(Timestamp::try_parse_pattern(text, kDefaultTimestampFormat),
              Timestamp{days * datetime::kUsecsPerDay + seconds * datetime::kUsecsPerSec + micros})
        << text;
  }
  // Minimum counts show that the fixed readers did accept a large share of the corpus, rather than
  // handing every text to the pattern reader.
  EXPECT_GT(fixed_dates, 1000u);
  EXPECT_GT(fixed_timestamps, 500u);
}

}  // namespace
}  // namespace tarn
