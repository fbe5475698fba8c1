/*
 * Turns Unix seconds into local calendar text, either to the minute for listings or as RFC 3339
 * with fraction and offset. Both paths check the range of time_t first and give empty text when
 * localtime_r fails. The formatter keeps its last result, so a run of equal seconds converts once.
 */
#include "platform/local_time_text.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>
#include <limits>

namespace tx::platform {
namespace {

// Needs a value from 0 to 99: 7 gives "07". Anything larger would yield a character that is not a
// digit.
void append_two_time_digits(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

void format_local_time(std::string& out, std::int64_t seconds) {
  if (seconds < std::numeric_limits<std::time_t>::min() ||
      seconds > std::numeric_limits<std::time_t>::max()) {
    return;
  }
  const auto time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return;
  const long long year = 1900LL + local.tm_year;
  // Years of four digits are written as two pairs, 2024 as 20 and 24; others go through fmt, as
  // the pair writer cannot hold them.
  if (year >= 0 && year <= 9999) {
    append_two_time_digits(out, static_cast<int>(year / 100));
    append_two_time_digits(out, static_cast<int>(year % 100));
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  }
  out.push_back('-');
  append_two_time_digits(out, local.tm_mon + 1);
  out.push_back('-');
  append_two_time_digits(out, local.tm_mday);
  out.push_back(' ');
  append_two_time_digits(out, local.tm_hour);
  out.push_back(':');
  append_two_time_digits(out, local.tm_min);
}

}  // namespace

void LocalTimeFormatter::append(std::string& out, std::int64_t seconds) {
  // The flag is needed because 0 is a real time and cannot mark an empty cache. An empty result is
  // cached as well.
  if (!cached_ || seconds != cached_seconds_) {
    cached_text_.clear();
    format_local_time(cached_text_, seconds);
    cached_seconds_ = seconds;
    cached_ = true;
  }
  out += cached_text_;
}

std::string format_modified_local(std::int64_t unix_seconds) {
  std::string text;
  LocalTimeFormatter().append(text, unix_seconds);
  return text;
}

std::string format_rfc3339_local(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  if (unix_seconds < std::numeric_limits<std::time_t>::min() ||
      unix_seconds > std::numeric_limits<std::time_t>::max() || nanoseconds >= 1'000'000'000) {
    return {};
  }
  // localtime_r reads TZ only once; a changed zone must show in the next text.
  ::tzset();
  const auto time = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return {};
  const long long year = 1900LL + local.tm_year;
  // RFC 3339 has room for exactly four year digits.
  if (year < 0 || year > 9999) return {};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, local.tm_mon + 1, local.tm_mday,
                                local.tm_hour, local.tm_min, local.tm_sec);
  if (nanoseconds != 0) {
    // The coarsest exact unit wins: 250,000,000 gives ".250", 250,000 gives ".000250" and 1,500
    // gives ".000001500".
    if (nanoseconds % 1'000'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:03}", nanoseconds / 1'000'000);
    } else if (nanoseconds % 1'000 == 0) {
      fmt::format_to(std::back_inserter(out), ".{:06}", nanoseconds / 1'000);
    } else {
      fmt::format_to(std::back_inserter(out), ".{:09}", nanoseconds);
    }
  }
  const long offset = local.tm_gmtoff;
  // The sign is split off so that division works on a positive number: -12600 gives 3 hours and
  // 1800 seconds left, written "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600,
                 (magnitude % 3600) / 60);
  return out;
}

}  // namespace tx::platform
