// What media item the folder (or file) a panel shows holds: a movie (the
// largest video) or an album (the first audio file), with a display title,
// a year and the fields the metadata providers read. Per panel only the
// newest question is live; an older one is obsolete, and its remaining file
// reads fail at once through its request context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/async_semaphore.h"
#include "media/media_nfo_records.h"
#include "media/metadata_provider.h"

namespace tx::media {

inline constexpr std::size_t kMediaFolderScanLimit = 128;
inline constexpr std::size_t kExtraFieldLimit = 4'000;  // Unicode scalar values

// The live question of each panel ("left", "right"): its request id and its
// obsolete flag (a stop source: set once, never cleared, shared).
class MediaRequestRegistry {
 public:
  // The flag of the question (owner, id); one already obsolete when a newer
  // id of the owner is registered, or the same id was cancelled. Fails with
  // "Invalid media request owner" for any owner but "left" and "right".
  Result<std::stop_source> register_request(std::string_view owner, std::uint64_t request_id,
                                            bool obsolete_from_start);
  // Makes every registered question obsolete.
  void make_all_obsolete();

 private:
  struct Entry {
    std::uint64_t request_id = 0;
    std::stop_source flag;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// At most two resolutions run at once, served in the order they asked.
struct MediaFolderSlots : core::AsyncSemaphore {
  MediaFolderSlots() : core::AsyncSemaphore(2) {}
};

// "movie" (mp4, mkv, avi, mov, wmv, webm), "album" (mp3, wav, ogg, m4a, aac,
// flac) or none, from the file name's extension.
std::optional<std::string> media_kind_of_path(std::string_view path);

// The first four consecutive ASCII digits from 1900 to 2099.
std::optional<std::string> extract_release_year(std::string_view text);

MediaNfo build_media_nfo(std::string_view folder, std::string_view primary_file, std::string_view kind,
                         const MetadataFieldMap& fields);

// One resolution; none when the path holds no media item. Runs under the
// caller's media request context. `collect` reads one file's fields.
using CollectFields = MetadataFieldMap (*)(const std::string& path);
Result<std::optional<MediaNfo>> resolve_media_path(std::string_view path, CollectFields collect = nullptr);

}  // namespace tx::media
