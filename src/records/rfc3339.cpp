/*
 * Turns UTC time points into RFC 3339 text. Both public functions split off the whole seconds,
 * have one shared helper write date and clock, then add their own fraction and the fixed offset.
 */
#include "records/rfc3339.h"

#include <fmt/format.h>

namespace tx::records {
namespace {

// Date and time of day by the calendar in <chrono>, not through fmt's time
// formatting, which goes through nanoseconds and overflows after 2262.
template <class Duration>
std::string whole_seconds_text(std::chrono::sys_time<Duration> time) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so times before 1970 keep their own day: one second before the
  // epoch gives day -1 and clock 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

}  // namespace

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  std::string text = whole_seconds_text(seconds);
  // The coarsest unit is tested first: 500,000,000 ns gives ".500", 1,500 ns gives ".000001"
  // followed by "500" only in the nine-digit branch.
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    text += fmt::format(".{:09}", nanos);
  }
  text += "+00:00";
  return text;
}

std::string format_rfc3339_millis(std::int64_t millis) {
  // 10000-01-01T00:00:00Z.
  constexpr std::int64_t kFirstFiveDigitYear = 253'402'300'800'000;
  constexpr std::int64_t kEarliest = -62'135'596'800'000;  // 0001-01-01
  // Both ends of the range give the empty text, the years before 0001 as well.
  if (millis >= kFirstFiveDigitYear || millis < kEarliest) return {};
  // Not through nanoseconds, whose 64-bit count ends in the year 2262.
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds(millis)};
  const auto seconds = floor<std::chrono::seconds>(time);
  // Never negative, because the seconds were rounded down: -1 ms gives 23:59:59 and 999.
  const auto fraction = (time - seconds).count();
  std::string text = whole_seconds_text(seconds);
  if (fraction != 0) text += fmt::format(".{:03}", fraction);
  text += "+00:00";
  return text;
}

}  // namespace tx::records
