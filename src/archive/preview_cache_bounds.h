// The bounds of the preview cache: what it holds in all, and how long an
// entry not used since stays. Room is made before anything is written,
// dropping the entries used least recently first, so no read fills the
// folder past its bound; a member that does not fit is never written.
// Files a reader holds (preview_cache_hold.h) are never dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::archive {

inline constexpr std::uint64_t kPreviewCacheMostBytes = std::uint64_t{512} << 20;  // 512 MiB
inline constexpr std::chrono::seconds kPreviewCacheMostAge = std::chrono::hours(24);

struct PreviewCacheLimits {
  std::uint64_t most_bytes = kPreviewCacheMostBytes;
  std::chrono::seconds most_age = kPreviewCacheMostAge;
};

// The limits of this process; tests set smaller ones.
PreviewCacheLimits preview_cache_limits();
void set_preview_cache_limits(const PreviewCacheLimits& limits);

// One new file of the cache: its path in the folder, and the bytes it may
// grow to.
struct CacheFileRequest {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// Under the folder's lock: drops what the bounds no longer allow, makes
// room for all of `files`, and makes each one (O_EXCL, 0600, read and
// write) at its full size and held, so that another writer counts it from
// the start. "Archive entry is too large to unpack safely: {entry}" when the
// room cannot be made; then nothing is dropped for it when it could never
// fit, and nothing is made.
Result<std::vector<platform::FileHandle>> reserve_cache_files(const std::filesystem::path& folder,
                                                              std::span<const CacheFileRequest> files,
                                                              std::string_view entry);

// Whether `bytes` more could ever fit in the cache.
bool fits_preview_cache(std::uint64_t bytes);

// At start: drops what processes that ended left unfinished, the entries
// past the age bound and the oldest beyond the byte bound. Files in use stay.
void sweep_preview_cache();

}  // namespace tx::archive
