// What POSIX metadata says in the terms the records speak: the attribute
// bits of an item and times as 100-nanosecond units since 1601. Listings,
// change events and the copy engine's source snapshots read them alike.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace tx::platform {

inline constexpr std::int64_t kFileTimeUnitsPerSecond = 10'000'000;
inline constexpr std::int64_t kUnixEpochFileTime = 11'644'473'600 * kFileTimeUnitsPerSecond;

// The attribute bits of an item from its own POSIX metadata: directory for a
// folder, reparse point for a symbolic link, read-only for a file (not a
// folder, not a link) whose owner may not write it, hidden for a name that
// begins with ".". Archive, system, offline and the cloud bits never arise
// from POSIX metadata.
std::uint32_t posix_attribute_bits(mode_t mode, std::string_view name);

// A time as the records exchange it: 100-nanosecond units since
// 1601-01-01 00:00:00 UTC, saturating at the ends of the signed range.
std::int64_t file_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds);

}  // namespace tx::platform
