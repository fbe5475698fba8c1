// Times in the local time zone as the listings write them, "%Y-%m-%d %H:%M".
#pragma once

#include <cstdint>
#include <string>

namespace tx::platform {

// The text without a temporary; localtime_r is the cost here, so the text of
// the last second is kept: items written together share it.
class LocalTimeFormatter {
 public:
  void append(std::string& out, std::int64_t seconds);

 private:
  bool cached_ = false;
  std::int64_t cached_seconds_ = 0;
  std::string cached_text_;
};

// The empty text for a time the calendar cannot express.
std::string format_modified_local(std::int64_t unix_seconds);

// RFC 3339 in the local time zone with the offset in effect at that instant
// (TZ honoured): "2024-03-09T14:05:07.250+01:00". The fraction appears only
// when it is not zero, in the fewest of 3, 6 or 9 digits that hold it
// exactly; a zero offset is "+00:00". Empty for a time the calendar cannot
// express.
std::string format_rfc3339_local(std::int64_t unix_seconds, std::uint32_t nanoseconds);

}  // namespace tx::platform
