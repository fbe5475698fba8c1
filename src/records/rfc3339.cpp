#include "records/rfc3339.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tx::records {

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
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
  if (millis >= kFirstFiveDigitYear || millis < kEarliest) return {};
  // Not through nanoseconds, whose 64-bit count ends in the year 2262.
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds(millis)};
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto fraction = (time - seconds).count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (fraction != 0) text += fmt::format(".{:03}", fraction);
  text += "+00:00";
  return text;
}

}  // namespace tx::records
