/*
 * Maps a POSIX mode and name to Windows-style attribute bits, and Unix times to file times, purely
 * from the arguments.
 */
#include "platform/posix_metadata.h"

#include <sys/stat.h>

#include <limits>

#include "platform/file_attributes.h"

namespace tx::platform {

std::uint32_t posix_attribute_bits(mode_t mode, std::string_view name) {
  std::uint32_t bits = 0;
  const bool is_link = S_ISLNK(mode);
  const bool is_directory = S_ISDIR(mode);
  if (is_directory) bits |= kAttributeDirectory;
  if (is_link) bits |= kAttributeReparsePoint;
  // Only the owner's write bit counts: a regular file of mode 0464 is read-only though its group
  // may write.
  if (!is_link && !is_directory && (mode & S_IWUSR) == 0) bits |= kAttributeReadonly;
  if (name.starts_with('.') && name != "." && name != "..") bits |= kAttributeHidden;
  return bits;
}

std::int64_t file_time_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t whole_units = (kMax - kUnixEpochFileTime) / kFileTimeUnitsPerSecond;
  if (seconds > whole_units) return kMax;
  // Seconds too far below the range give the minimum instead of reaching the multiplication.
  if (seconds < (kMin + kUnixEpochFileTime) / kFileTimeUnitsPerSecond + 1) return kMin;
  // Nanoseconds count forward even before 1970: -1 s with 500,000,000 ns lands half a second
  // before the epoch.
  return kUnixEpochFileTime + seconds * kFileTimeUnitsPerSecond + nanoseconds / 100;
}

}  // namespace tx::platform
