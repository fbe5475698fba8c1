/*
 * Reads a search's date text into a file time. The text is tried as a plain calendar date first
 * and as an RFC 3339 date-time second. Small readers each eat the front of a shared string_view,
 * and a reading counts only when nothing is left over. Days and seconds are worked out in 128 bits
 * and clamped just before the conversion to file time.
 */
#include "fs/search_date_bounds.h"

#include <limits>

#include "fs/directory_listing.h"

namespace tx::fs {
namespace {

using Wide = __int128;

// Wide arithmetic matters here: a year may have 18 digits, and its count of seconds would overflow
// 64 bits.
constexpr Wide kSecondsPerDay = 86'400;

// Reads between `least` and `most` digits; none when fewer are there or
// the value would not fit.
std::optional<std::int64_t> read_digits(std::string_view& text, std::size_t least, std::size_t most) {
  std::size_t count = 0;
  std::int64_t value = 0;
  while (count < text.size() && count < most && text[count] >= '0' && text[count] <= '9') {
    // Checked before the multiplication so that signed overflow cannot happen; the 9 leaves room
    // for whichever digit comes next.
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (text[count] - '0');
    ++count;
  }
  if (count < least) return std::nullopt;
  // The text moves on only after success. Digits beyond `most` stay in it: "123" read with a limit
  // of 2 leaves "3", which then fails the caller's separator check.
  text.remove_prefix(count);
  return value;
}

bool take(std::string_view& text, char c) {
  if (!text.starts_with(c)) return false;
  text.remove_prefix(1);
  return true;
}

bool is_leap(Wide year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool valid_day(Wide year, std::int64_t month, std::int64_t day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  const int last = kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
  return day <= last;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
Wide days_from_civil(Wide year, std::int64_t month, std::int64_t day) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month formula regular.
  year -= month <= 2 ? 1 : 0;
  // Division truncates towards zero, so negative years are shifted to round down: year -1 gives
  // era -1 and year_of_era 399.
  const Wide era = (year >= 0 ? year : year - 399) / 400;
  const Wide year_of_era = year - era * 400;
  // Months count from March as 0, and the formula gives the days before each: March 0, April 31,
  // May 61.
  const Wide day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const Wide day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 the year is 1969, era 4, year_of_era 369 and day_of_year 306, so day_of_era is
  // 135,080 and 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + day_of_era - 719'468;
}

struct Date {
  Wide year;
  std::int64_t month;
  std::int64_t day;
};

// Strict widths demand exactly 4-2-2 digits without a sign. The loose form also takes a sign, a
// year of 1 to 18 digits and short fields such as "2024-3-5".
std::optional<Date> read_date(std::string_view& text, bool strict_widths) {
  const bool negative = !strict_widths && take(text, '-');
  if (!negative && !strict_widths) take(text, '+');
  const auto year = read_digits(text, strict_widths ? 4 : 1, strict_widths ? 4 : 18);
  if (!year || !take(text, '-')) return std::nullopt;
  const auto month = read_digits(text, strict_widths ? 2 : 1, 2);
  if (!month || !take(text, '-')) return std::nullopt;
  const auto day = read_digits(text, strict_widths ? 2 : 1, 2);
  if (!day) return std::nullopt;
  const Wide signed_year = negative ? -Wide{*year} : Wide{*year};
  if (!valid_day(signed_year, *month, *day)) return std::nullopt;
  return Date{signed_year, *month, *day};
}

std::int64_t clamp_seconds(Wide seconds) {
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(seconds > kMax ? kMax : seconds < kMin ? kMin : seconds);
}

std::optional<std::int64_t> calendar_date(std::string_view text, DateBoundSide side) {
  const auto date = read_date(text, /*strict_widths=*/false);
  // Leftover text means this is no plain date; "2024-03-05T10:00:00Z" stops here with "T10:00:00Z"
  // unread.
  if (!date || !text.empty()) return std::nullopt;
  const Wide start = days_from_civil(date->year, date->month, date->day) * kSecondsPerDay;
  if (side == DateBoundSide::From) return file_time_from_unix(clamp_seconds(start), 0);
  // The last 100 ns unit of the day: 86,399 seconds after its start plus 999,999,900 ns, which
  // keeps the To bound inclusive.
  return file_time_from_unix(clamp_seconds(start + kSecondsPerDay - 1), 999'999'900);
}

std::optional<std::int64_t> rfc3339_instant(std::string_view text) {
  const auto date = read_date(text, /*strict_widths=*/true);
  if (!date || text.empty() || (text[0] != 'T' && text[0] != 't' && text[0] != ' ')) return std::nullopt;
  text.remove_prefix(1);
  const auto hour = read_digits(text, 2, 2);
  if (!hour || *hour > 23 || !take(text, ':')) return std::nullopt;
  const auto minute = read_digits(text, 2, 2);
  if (!minute || *minute > 59 || !take(text, ':')) return std::nullopt;
  const auto second = read_digits(text, 2, 2);
  if (!second || *second > 60) return std::nullopt;  // 60: a leap second
  std::uint32_t nanoseconds = 0;
  if (take(text, '.')) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      // Digits past the ninth are read but dropped. A short fraction is scaled up below: ".25"
      // gives 25, then seven tens make it 250,000,000.
      if (digits < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanoseconds *= 10;
    text.remove_prefix(digits);
  }
  Wide offset = 0;
  if (take(text, 'Z') || take(text, 'z')) {
  } else if (text.starts_with('+') || text.starts_with('-')) {
    const bool behind = text[0] == '-';
    text.remove_prefix(1);
    const auto offset_hours = read_digits(text, 2, 2);
    if (!offset_hours || *offset_hours > 23 || !take(text, ':')) return std::nullopt;
    const auto offset_minutes = read_digits(text, 2, 2);
    if (!offset_minutes || *offset_minutes > 59) return std::nullopt;
    // The offset is subtracted later to reach UTC: 12:00 at "+02:00" gives 7,200 seconds, hence
    // 10:00 UTC.
    offset = (*offset_hours * 60 + *offset_minutes) * 60 * (behind ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  // A second of 60 simply carries over, so 23:59:60 lands on 00:00:00 of the next day.
  const Wide local = days_from_civil(date->year, date->month, date->day) * kSecondsPerDay +
                     *hour * 3600 + *minute * 60 + *second;
  return file_time_from_unix(clamp_seconds(local - offset), nanoseconds);
}

}  // namespace

std::optional<std::int64_t> parse_date_bound(std::string_view text, DateBoundSide side) {
  // Each reader gets its own copy of the view, so the second starts from the full text. The side
  // matters only to a calendar date.
  if (auto bound = calendar_date(text, side)) return bound;
  return rfc3339_instant(text);
}

}  // namespace tx::fs
