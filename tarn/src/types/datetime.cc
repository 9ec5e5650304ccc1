/*
 * Reads date and time text against strftime-like patterns and turns what was read into calendar
 * dates, times of day or both. parse runs a Reader over the text, which stores each specifier's
 * value in a Parsed set of fields; a field read twice must agree. to_date, to_time and to_datetime
 * then combine the fields: the four-digit year with the two-digit one, month and day with day of
 * year, the 12-hour clock with am/pm, %s seconds with the other fields, and the weekday. They fail
 * with kImpossible when fields disagree and with kNotEnough when fields leave the value open, so
 * parse must fill the Parsed before any of them is called.
 */
#include "tarn/src/types/datetime.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace tarn::types::datetime {

// The empty return after the switch is reached only by a kind value the switch does not list.
std::string Error::message() const {
  switch (kind_) {
    case Kind::kJulianDayOverflow: return "Overflow in Julian-day routines";
    case Kind::kTimestampMajorOverflow: return "Timestamp major overflow";
    case Kind::kJustBarelyOverflow: return "Just-barely overflow";
    case Kind::kJustOutOfRangeTimestamp: return "Just-out-of-range timestamp";
  }
  return {};
}

std::string FormatError::message() const {
  switch (kind_) {
    case Kind::kOutOfRange: return "input is out of range";
    case Kind::kImpossible: return "no possible date and time matching input";
    case Kind::kNotEnough: return "input is not enough for unique date and time";
    case Kind::kInvalid: return "input contains invalid characters";
    case Kind::kTooShort: return "premature end of input";
    case Kind::kTooLong: return "trailing input";
    case Kind::kBadFormat: return "bad or unsupported format string";
  }
  return {};
}

CivilDate civil_from_days(int64_t days) {
  // Counted in 400-year eras from 0000-03-01, so that the leap day ends each year. The era
  // arithmetic floors, which keeps it right for dates before year 0.
  const int64_t z = days + 730425;  // 2000-01-01 is day 730425 after 0000-03-01
  // For negative z, subtracting 146096 first makes the division round toward minus infinity: z =
  // -1 gives era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // 0..365
  // mp counts months from March: 0 is March, 10 is January and 11 is February.
  const int64_t mp = (5 * doy + 2) / 153;                                     // 0..11, March first
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the next civil year because each computed year starts in March.
  // For days = 0: z = 730425, era 4, doe 146037, yoe 399, doy 306 and mp 10. That gives day 1,
  // month 1 and year 399 + 1600 + 1 = 2000.
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{static_cast<int32_t>(year), static_cast<int32_t>(month), static_cast<int32_t>(day)};
}

// Stores a field the first time it is set. Setting it again with the same value succeeds, and a
// different value fails with kImpossible, so "%d" used twice must read the same day both times.
// Fields already present before parse are checked the same way.
tl::expected<void, FormatError> Parsed::set(Field field, int64_t value) {
  if (has(field)) {
    if (values_[field] != value) return tl::unexpected(FormatError(FormatError::Kind::kImpossible));
    return {};
  }
  set_ |= 1u << field;
  values_[field] = value;
  return {};
}

namespace {

using Kind = FormatError::Kind;

tl::unexpected<FormatError> fail(Kind kind) { return tl::unexpected(FormatError(kind)); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The names are lower-case because input letters are lowered before they are compared. Index 0 is
// january, and name() adds 1 to give month numbers.
constexpr std::array<std::string_view, 12> kMonthNames = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};
// Index 0 is sunday; weekday values run 0 to 6 from Sunday, and check_weekday relies on that.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                           "thursday", "friday", "saturday"};

// Whether the pattern at `at` goes on with something that reads a digit first; an unsigned
// %Y before it stops after four digits.
bool digit_follows(std::string_view pattern, size_t at) {
  if (at >= pattern.size()) return false;
  if (is_digit(pattern[at])) return true;
  // Only a specifier whose reading begins with a digit counts. The composites %T, %R, %F and %D
  // begin with a number, so they count. %e is not listed because it may read a space first.
  if (pattern[at] != '%' || at + 1 >= pattern.size()) return false;
  switch (pattern[at + 1]) {
    case 'Y':
    case 'y':
    case 'm':
    case 'd':
    case 'j':
    case 'H':
    case 'I':
    case 'M':
    case 'S':
    case 'f':
    case 's':
    case 'T':
    case 'R':
    case 'F':
    case 'D': return true;
    default: return false;
  }
}

// Reads text at `p` against the pattern. `p` advances over what was consumed.
class Reader {
 public:
  // %.f and %:z get codes of their own that no pattern letter has.
  static constexpr char kDotFraction = '\x01';
  static constexpr char kColonOffset = '\x02';

  // The Reader holds a reference to `parsed`, which must outlive it.
  Reader(std::string_view text, Parsed& parsed) : text_(text), parsed_(parsed) {}

  tl::expected<void, FormatError> run(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i] != '%') {
        // A literal pattern character must match the text byte for byte; text that runs out first
        // is kTooShort.
        if (p_ == text_.size()) return fail(Kind::kTooShort);
        if (text_[p_] != pattern[i]) return fail(Kind::kInvalid);
        ++p_;
        continue;
      }
      // A pattern that ends in a lone % is kBadFormat.
      if (++i == pattern.size()) return fail(Kind::kBadFormat);
      char spec = pattern[i];
      // The internal codes cannot be written after % directly, so only %.f and %:z reach those
      // cases.
      if (spec == kDotFraction || spec == kColonOffset) return fail(Kind::kBadFormat);
      if (spec == '.' || spec == ':') {
        // "%." must be followed by f and "%:" by z; "%.x" or a trailing "%." is kBadFormat.
        if (i + 1 == pattern.size() || pattern[i + 1] != (spec == '.' ? 'f' : 'z')) return fail(Kind::kBadFormat);
        ++i;
        spec = spec == '.' ? kDotFraction : kColonOffset;
      }
      // The lookahead starts after the whole specifier. With "%Y%m%d", the text "20240131" reads
      // year 2024, month 01 and day 31.
      auto done = specifier(spec, digit_follows(pattern, i + 1));
      if (!done) return done;
    }
    return {};
  }

  bool at_end() const { return p_ == text_.size(); }

 private:
  tl::expected<void, FormatError> specifier(char spec, bool digit_next) {
    switch (spec) {
      case 'Y': return year(digit_next);
      case 'y': return number(Parsed::kYearMod100, 1, 2, 0, 99);
      case 'm': return number(Parsed::kMonth, 1, 2, 1, 12);
      case 'd': return number(Parsed::kDay, 1, 2, 1, 31);
      case 'e':
        // %e skips one leading space, so " 5" and "5" both read day 5.
        if (p_ < text_.size() && text_[p_] == ' ') ++p_;
        return number(Parsed::kDay, 1, 2, 1, 31);
      case 'j': return number(Parsed::kOrdinal, 1, 3, 1, 366);
      case 'b':
      case 'h':
      case 'B': return name(Parsed::kMonth, kMonthNames, 1);
      case 'a':
      case 'A': return name(Parsed::kWeekday, kWeekdayNames, 0);
      case 'H': return number(Parsed::kHour, 1, 2, 0, 23);
      case 'I': return number(Parsed::kHour12, 1, 2, 1, 12);
      case 'p': return am_pm();
      case 'M': return number(Parsed::kMinute, 1, 2, 0, 59);
      // Second 60 is allowed so that a leap second can be read.
      case 'S': return number(Parsed::kSecond, 1, 2, 0, 60);
      case 'f': return fraction();
      case kDotFraction:
        // %.f is optional. When no dot follows in the text it reads nothing and succeeds, leaving
        // the nanoseconds unset.
        if (p_ == text_.size() || text_[p_] != '.') return {};
        ++p_;
        return fraction();
      case 's': return timestamp();
      case 'z': return offset(false);
      case kColonOffset: return offset(true);
      // Each composite runs its expansion recursively at the same text position and into the same
      // fields, so its parts must agree with fields set elsewhere.
      case 'T': return run("%H:%M:%S");
      case 'R': return run("%H:%M");
      case 'F': return run("%Y-%m-%d");
      case 'D': return run("%m/%d/%y");
      case '%':
        if (p_ == text_.size()) return fail(Kind::kTooShort);
        if (text_[p_] != '%') return fail(Kind::kInvalid);
        ++p_;
        return {};
      default: return fail(Kind::kBadFormat);
    }
  }

  // Reads min_digits..max_digits digits as a non-negative number. Values that need more than
  // 18 digits are out of range.
  tl::expected<int64_t, FormatError> digits(size_t min_digits, size_t max_digits) {
    size_t start = p_;
    int64_t value = 0;
    while (p_ < text_.size() && p_ - start < max_digits && is_digit(text_[p_])) {
      // This is reached only when a nineteenth digit follows eighteen digits already read.
      // Stopping there keeps the value below the int64 limit: eighteen nines fit. Any longer
      // number is refused, even one that would still fit.
      if (p_ - start == 18) return fail(Kind::kOutOfRange);
      value = value * 10 + (text_[p_] - '0');
      ++p_;
    }
    // Too few digits is kTooShort when the text has ended and kInvalid when another character
    // stands there; p_ stays past the digits that were read.
    if (p_ - start < min_digits) return fail(p_ == text_.size() ? Kind::kTooShort : Kind::kInvalid);
    return value;
  }

  tl::expected<void, FormatError> number(Parsed::Field field, size_t min_digits, size_t max_digits, int64_t min,
                                         int64_t max) {
    auto value = digits(min_digits, max_digits);
    if (!value) return tl::unexpected(value.error());
    // The range is checked after reading, so "13" for %m is kOutOfRange while "1" reads month 1.
    if (*value < min || *value > max) return fail(Kind::kOutOfRange);
    return parsed_.set(field, *value);
  }

  tl::expected<void, FormatError> year(bool digit_next) {
    bool negative = false;
    // An unsigned year followed by a digit specifier takes at most four digits. A signed year, or
    // one with no digit specifier after it, takes every digit there is.
    size_t max_digits = digit_next ? 4 : std::numeric_limits<size_t>::max();
    if (p_ < text_.size() && (text_[p_] == '+' || text_[p_] == '-')) {
      negative = text_[p_] == '-';
      ++p_;
      max_digits = std::numeric_limits<size_t>::max();
    }
    auto value = digits(1, max_digits);
    if (!value) return tl::unexpected(value.error());
    // The magnitude is checked before the sign is applied, so year -2147483648 is refused as well.
    if (*value > std::numeric_limits<int32_t>::max()) return fail(Kind::kOutOfRange);
    return parsed_.set(Parsed::kYear, negative ? -*value : *value);
  }

  // Nine digits of nanoseconds; more digits are read and dropped, fewer are scaled up.
  tl::expected<void, FormatError> fraction() {
    const size_t start = p_;
    int64_t nanos = 0;
    while (p_ < text_.size() && is_digit(text_[p_])) {
      // Only the first nine digits are kept; any further digits are consumed and dropped.
      if (p_ - start < 9) nanos = nanos * 10 + (text_[p_] - '0');
      ++p_;
    }
    if (p_ == start) return fail(p_ == text_.size() ? Kind::kTooShort : Kind::kInvalid);
    // Missing digits are made up with zeros: "5" gives 500000000 nanoseconds and "123" gives
    // 123000000.
    for (size_t n = p_ - start; n < 9; ++n) nanos *= 10;
    return parsed_.set(Parsed::kNanosecond, nanos);
  }

  tl::expected<void, FormatError> timestamp() {
    bool negative = false;
    // Only a minus sign is accepted, so "+5" reaches digits() at the '+' and fails with kInvalid.
    if (p_ < text_.size() && text_[p_] == '-') {
      negative = true;
      ++p_;
    }
    auto value = digits(1, std::numeric_limits<size_t>::max());
    if (!value) return tl::unexpected(value.error());
    return parsed_.set(Parsed::kTimestamp, negative ? -*value : *value);
  }

  tl::expected<void, FormatError> offset(bool colon_required) {
    if (p_ == text_.size()) return fail(Kind::kTooShort);
    const char sign = text_[p_];
    if (sign != '+' && sign != '-') return fail(Kind::kInvalid);
    ++p_;
    auto hours = digits(2, 2);
    if (!hours) return tl::unexpected(hours.error());
    // The colon is optional for %z and required for %:z. "+0530" and "+05:30" both give 5 * 3600 +
    // 30 * 60 = 19800 seconds.
    if (p_ < text_.size() && text_[p_] == ':') {
      ++p_;
    } else if (colon_required) {
      return fail(p_ == text_.size() ? Kind::kTooShort : Kind::kInvalid);
    }
    auto minutes = digits(2, 2);
    if (!minutes) return tl::unexpected(minutes.error());
    // Hours are checked only after both parts have been read, so "+24:00" fails with kOutOfRange
    // rather than kInvalid.
    if (*hours > 23 || *minutes > 59) return fail(Kind::kOutOfRange);
    const int64_t seconds = *hours * 3600 + *minutes * 60;
    return parsed_.set(Parsed::kOffset, sign == '-' ? -seconds : seconds);
  }

  // An English name in any letter case, as its first three letters or in full.
  template <size_t N>
  tl::expected<void, FormatError> name(Parsed::Field field, const std::array<std::string_view, N>& names,
                                       int64_t first_value) {
    // At least three characters must be left to compare, since the first three letters are read
    // without bounds checks.
    if (text_.size() - p_ < 3) return fail(Kind::kTooShort);
    for (size_t i = 0; i < N; ++i) {
      const std::string_view full = names[i];
      if (lower(text_[p_]) != full[0] || lower(text_[p_ + 1]) != full[1] || lower(text_[p_ + 2]) != full[2]) {
        continue;
      }
      size_t matched = 3;
      while (matched < full.size() && p_ + matched < text_.size() && lower(text_[p_ + matched]) == full[matched]) {
        ++matched;
      }
      // The whole name is consumed only when every letter of it matches; otherwise only three
      // letters are. So "Marc" reads as "Mar" and leaves "c" for the rest of the pattern.
      p_ += matched == full.size() ? matched : 3;
      return parsed_.set(field, static_cast<int64_t>(i) + first_value);
    }
    return fail(Kind::kInvalid);
  }

  tl::expected<void, FormatError> am_pm() {
    if (text_.size() - p_ < 2) return fail(Kind::kTooShort);
    const char first = lower(text_[p_]);
    if ((first != 'a' && first != 'p') || lower(text_[p_ + 1]) != 'm') return fail(Kind::kInvalid);
    p_ += 2;
    // am stores 0 and pm stores 1, in either letter case; time_from_fields compares this with hour
    // / 12.
    return parsed_.set(Parsed::kPm, first == 'p' ? 1 : 0);
  }

  std::string_view text_;
  Parsed& parsed_;
  size_t p_ = 0;
};

// Rounds toward minus infinity: floor_div(-1, 86400) is -1, while -1 / 86400 is 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds since 1970 of %s, split into a date and seconds into the day. Dates whose year
// leaves 32 bits are out of range.
tl::expected<std::pair<CivilDate, int64_t>, FormatError> split_timestamp(int64_t seconds) {
  const int64_t days = floor_div(seconds, kSecsPerDay);
  // 784 000 000 000 days are some 2 146 000 000 years.
  if (days > 784'000'000'000 || days < -784'000'000'000) return fail(Kind::kOutOfRange);
  // Adding kUnixEpochDays moves the count from 1970-01-01 to the 2000-01-01 base that
  // civil_from_days uses. Seconds -1 give the last day of 1969 and second 86399 of that day.
  return std::pair{civil_from_days(days + kUnixEpochDays), seconds - days * kSecsPerDay};
}

// The year from %Y and %y; %y alone is taken as 1969-2068.
tl::expected<std::optional<int64_t>, FormatError> year_of(const Parsed& parsed) {
  if (parsed.has(Parsed::kYear)) {
    const int64_t year = parsed.get(Parsed::kYear);
    // The last two digits are made non-negative before they are compared, so year -1 must pair
    // with %y 99.
    if (parsed.has(Parsed::kYearMod100) && ((year % 100) + 100) % 100 != parsed.get(Parsed::kYearMod100)) {
      return fail(Kind::kImpossible);
    }
    return year;
  }
  if (parsed.has(Parsed::kYearMod100)) {
    const int64_t yy = parsed.get(Parsed::kYearMod100);
    // A two-digit year below 69 is taken as 20xx: 68 gives 2068 and 69 gives 1969.
    return yy < 69 ? 2000 + yy : 1900 + yy;
  }
  return std::nullopt;
}

// The date of the date fields alone, or nothing when they name none.
tl::expected<std::optional<CivilDate>, FormatError> date_from_fields(const Parsed& parsed) {
  auto year = year_of(parsed);
  if (!year) return tl::unexpected(year.error());
  const bool has_month_day = parsed.has(Parsed::kMonth) && parsed.has(Parsed::kDay);
  const bool has_ordinal = parsed.has(Parsed::kOrdinal);
  // Returns empty rather than failing when the year or the day is missing, so the date can still
  // come from %s. A month without a day is ignored.
  if (!*year || (!has_month_day && !has_ordinal)) return std::optional<CivilDate>();

  const int64_t y = **year;
  CivilDate date{static_cast<int32_t>(y), 1, 1};
  if (has_month_day) {
    date.month = static_cast<int32_t>(parsed.get(Parsed::kMonth));
    date.day = static_cast<int32_t>(parsed.get(Parsed::kDay));
    // number() allows any day from 1 to 31, so the check against the month is made here: February
    // 30 is kOutOfRange.
    if (date.day > days_in_month(y, date.month)) return fail(Kind::kOutOfRange);
  }
  if (has_ordinal) {
    int64_t ordinal = parsed.get(Parsed::kOrdinal);
    if (ordinal > (is_leap_year(y) ? 366 : 365)) return fail(Kind::kOutOfRange);
    if (has_month_day) {
      int64_t of_date = date.day;
      // Counts the day of year of the month and day read. In a leap year, March 1 is 31 + 29 + 1 =
      // 61, which must equal %j.
      for (int32_t m = 1; m < date.month; ++m) of_date += days_in_month(y, m);
      if (of_date != ordinal) return fail(Kind::kImpossible);
    } else {
      int32_t month = 1;
      while (ordinal > days_in_month(y, month)) ordinal -= days_in_month(y, month++);
      date.month = month;
      date.day = static_cast<int32_t>(ordinal);
    }
  }
  return std::optional<CivilDate>(date);
}

// Days since 2000-01-01 of any date whose year fits 32 bits (is_valid_julian aside: the
// formula's divisions truncate, so very old dates go through the era-based inverse instead).
int64_t day_number(const CivilDate& date) {
  if (is_valid_julian(date.year, date.month)) return days_from_civil(date.year, date.month, date.day);
  // Shift by whole 400-year cycles (146 097 days each) into the range the formula handles.
  const int64_t cycles = (-4000 - int64_t{date.year}) / 400 + 1;
  return days_from_civil(date.year + cycles * 400, date.month, date.day) - cycles * 146097;
}

tl::expected<void, FormatError> check_weekday(const Parsed& parsed, const CivilDate& date) {
  if (!parsed.has(Parsed::kWeekday)) return {};
  // 2000-01-01 was a Saturday (6).
  const int64_t weekday = ((day_number(date) + 6) % 7 + 7) % 7;
  if (weekday != parsed.get(Parsed::kWeekday)) return fail(Kind::kImpossible);
  return {};
}

tl::expected<std::optional<TimeOfDay>, FormatError> time_from_fields(const Parsed& parsed) {
  int64_t hour;
  if (parsed.has(Parsed::kHour)) {
    hour = parsed.get(Parsed::kHour);
    // hour / 12 is 0 for hours 0 to 11 and 1 for hours 12 to 23, and it must equal the am/pm flag.
    if (parsed.has(Parsed::kPm) && hour / 12 != parsed.get(Parsed::kPm)) return fail(Kind::kImpossible);
    // Converts a 24-hour value to the 12-hour clock for comparison: 0 becomes 12 and 13 becomes 1.
    if (parsed.has(Parsed::kHour12) && (hour + 11) % 12 + 1 != parsed.get(Parsed::kHour12)) {
      return fail(Kind::kImpossible);
    }
  } else if (parsed.has(Parsed::kHour12) && parsed.has(Parsed::kPm)) {
    // 12 am becomes hour 0 and 12 pm becomes hour 12, because 12 % 12 is 0.
    hour = parsed.get(Parsed::kHour12) % 12 + 12 * parsed.get(Parsed::kPm);
  } else if (parsed.has(Parsed::kHour12) || parsed.has(Parsed::kMinute)) {
    // A 12-hour clock without am/pm, or minutes without an hour, cannot fix the time. With neither
    // present the result is empty, so the time can come from %s.
    return fail(Kind::kNotEnough);
  } else {
    return std::optional<TimeOfDay>();
  }
  // Seconds and the fraction default to 0, but an hour without minutes is kNotEnough.
  if (!parsed.has(Parsed::kMinute)) return fail(Kind::kNotEnough);
  TimeOfDay time;
  time.hour = static_cast<int32_t>(hour);
  time.minute = static_cast<int32_t>(parsed.get(Parsed::kMinute));
  time.second = parsed.has(Parsed::kSecond) ? static_cast<int32_t>(parsed.get(Parsed::kSecond)) : 0;
  time.nanosecond = parsed.has(Parsed::kNanosecond) ? static_cast<int32_t>(parsed.get(Parsed::kNanosecond)) : 0;
  return std::optional<TimeOfDay>(time);
}

int64_t seconds_of_day(const TimeOfDay& time) {
  return int64_t{time.hour} * 3600 + int64_t{time.minute} * 60 + time.second;
}

TimeOfDay time_of_seconds(int64_t seconds, const Parsed& parsed) {
  TimeOfDay time;
  // Expects seconds from 0 to 86399, which is what split_timestamp and to_time pass in.
  time.hour = static_cast<int32_t>(seconds / 3600);
  time.minute = static_cast<int32_t>(seconds / 60 % 60);
  time.second = static_cast<int32_t>(seconds % 60);
  time.nanosecond = parsed.has(Parsed::kNanosecond) ? static_cast<int32_t>(parsed.get(Parsed::kNanosecond)) : 0;
  return time;
}

}  // namespace

tl::expected<void, FormatError> parse(std::string_view text, std::string_view pattern, Parsed& parsed) {
  Reader reader(text, parsed);
  if (auto done = reader.run(pattern); !done) return done;
  // The whole text must be consumed; anything left over is kTooLong.
  if (!reader.at_end()) return fail(Kind::kTooLong);
  return {};
}

tl::expected<CivilDate, FormatError> to_date(const Parsed& parsed) {
  auto fields = date_from_fields(parsed);
  if (!fields) return tl::unexpected(fields.error());
  CivilDate date;
  // When %s is present it gives the date, and any date fields must name the same day. to_date
  // ignores the time fields.
  if (parsed.has(Parsed::kTimestamp)) {
    auto split = split_timestamp(parsed.get(Parsed::kTimestamp));
    if (!split) return tl::unexpected(split.error());
    if (*fields && **fields != split->first) return fail(Kind::kImpossible);
    date = split->first;
  } else if (*fields) {
    date = **fields;
  } else {
    return fail(Kind::kNotEnough);
  }
  if (auto weekday = check_weekday(parsed, date); !weekday) return tl::unexpected(weekday.error());
  return date;
}

tl::expected<TimeOfDay, FormatError> to_time(const Parsed& parsed) {
  auto fields = time_from_fields(parsed);
  if (!fields) return tl::unexpected(fields.error());
  if (!parsed.has(Parsed::kTimestamp)) {
    if (!*fields) return fail(Kind::kNotEnough);
    return **fields;
  }
  const int64_t seconds = parsed.get(Parsed::kTimestamp);
  // The time of day is taken modulo one day with floor division, so -1 seconds gives 86399.
  const int64_t of_day = seconds - floor_div(seconds, kSecsPerDay) * kSecsPerDay;
  if (*fields) {
    // A leap second is the first second of the next minute in a count of seconds.
    if (seconds_of_day(**fields) % kSecsPerDay != of_day) return fail(Kind::kImpossible);
    return **fields;
  }
  return time_of_seconds(of_day, parsed);
}

tl::expected<std::pair<CivilDate, TimeOfDay>, FormatError> to_datetime(const Parsed& parsed) {
  auto date_fields = date_from_fields(parsed);
  if (!date_fields) return tl::unexpected(date_fields.error());
  auto time_fields = time_from_fields(parsed);
  if (!time_fields) return tl::unexpected(time_fields.error());

  std::pair<CivilDate, TimeOfDay> result;
  if (parsed.has(Parsed::kTimestamp)) {
    const int64_t seconds = parsed.get(Parsed::kTimestamp);
    auto split = split_timestamp(seconds);
    if (!split) return tl::unexpected(split.error());
    // With both a date and a time read, full second counts are compared, so 23:59:60 on one day
    // matches the first second of the next day.
    if (*date_fields && *time_fields) {
      const int64_t of_fields =
          (day_number(**date_fields) - kUnixEpochDays) * kSecsPerDay + seconds_of_day(**time_fields);
      if (of_fields != seconds) return fail(Kind::kImpossible);
    } else if (*date_fields && **date_fields != split->first) {
      return fail(Kind::kImpossible);
    } else if (*time_fields && seconds_of_day(**time_fields) % kSecsPerDay != split->second) {
      return fail(Kind::kImpossible);
    }
    // Fields that were read take priority over %s for the parts they give, since they have already
    // been found to agree with it.
    result.first = *date_fields ? **date_fields : split->first;
    result.second = *time_fields ? **time_fields : time_of_seconds(split->second, parsed);
  } else {
    // Without %s, both a date and a time must be read.
    if (!*date_fields || !*time_fields) return fail(Kind::kNotEnough);
    result = {**date_fields, **time_fields};
  }
  if (auto weekday = check_weekday(parsed, result.first); !weekday) return tl::unexpected(weekday.error());
  return result;
}

}  // namespace tarn::types::datetime
