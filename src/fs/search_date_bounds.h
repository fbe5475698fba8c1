// The date bounds of a search, from the texts the interface sends: a
// calendar date (a whole UTC day) or an RFC 3339 date-time with its offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tx::fs {

enum class DateBoundSide : std::uint8_t { From, To };

// The bound as a file time (100 ns units since 1601-01-01 UTC). A calendar
// date "%Y-%m-%d" gives the first (From) or last (To) 100 ns unit of that
// UTC day; a date-time gives its instant. Any other text gives none. A
// bound outside the file-time range is clamped to its end.
std::optional<std::int64_t> parse_date_bound(std::string_view text, DateBoundSide side);

}  // namespace tx::fs
