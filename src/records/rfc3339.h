// The one writer of RFC 3339 times in UTC: the metadata store's stamps, the
// folder comparison's modification times. Seconds always; a fraction only
// when there is one, in as few of 3, 6 or 9 digits as hold it; "+00:00".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tx::records {

std::string format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds> time);

// Milliseconds since the Unix epoch; the empty text for a time after the
// year 9999, which has no four-digit calendar date.
std::string format_rfc3339_millis(std::int64_t millis);

}  // namespace tx::records
