// The media files below a scan root worth comparing: pictures and videos by
// their extension, with their size and modification time from the walk's
// own metadata reads (no file is opened, so cloud placeholders stay cloud).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "duplicates/duplicate_scan_records.h"
#include "operations/control_table.h"
#include "platform/item_file_system.h"

namespace tx::duplicates {

struct MediaCandidate {
  std::string path;  // the root's text, then the components joined by "/"
  std::optional<std::string> modified;  // RFC 3339 in UTC; none before 1970
  std::uint64_t size = 0;               // never 0
  MediaKind kind = MediaKind::Picture;
};

// Picture, video or neither (none) by the text after the last dot of the
// last component, ASCII letters compared without case.
std::optional<MediaKind> classify_media_path(std::string_view path);

// Orders paths component by component, each name by its bytes: everything
// inside "a" comes before "a b".
bool path_components_less(std::string_view a, std::string_view b);

// The last component of a path.
std::string_view path_file_name(std::string_view path);

// The candidates in path order; fills `scannedFiles`, `mediaFiles`,
// `skippedOffline` and `errors`. Fails only with "Analysis cancelled".
// A name that is not UTF-8 text is counted as an error and left out: its
// shown path would name another file, or none.
Result<std::vector<MediaCandidate>> collect_media_candidates(
    const DuplicateMediaScanRequest& request, bool pictures_only,
    const operations::OperationControl* control, DuplicateScanStats& stats,
    const platform::ItemFileSystem& fs = platform::system_item_file_system());

// Whether the root is an absolute path of an existing folder (a link to one
// counts).
bool is_existing_absolute_folder(const std::string& root);

inline constexpr std::string_view kBadRootText = "Analysis root must be an existing absolute folder";

}  // namespace tx::duplicates
