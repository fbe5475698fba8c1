/*
 * Walks a scan root and turns the regular files below it into a path-ordered list of pictures and
 * videos to compare. Each listed entry passes a row of filters: entry type, extension, requested
 * kind, metadata, cloud marks and the text encoding of its path. Trouble with a single entry
 * raises the error counter and the walk goes on, while the control poll can end it early. Paths
 * are rebuilt from a stack of folder names that has to move in step with the walk.
 */
#include "duplicates/media_candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "duplicates/analysis_control.h"
#include "json/utf8.h"
#include "platform/cloud_placeholder.h"
#include "platform/folder_walk.h"
#include "records/rfc3339.h"

namespace tx::duplicates {
namespace {

constexpr std::array<std::string_view, 21> kPictureExtensions{
    "jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "heic", "heif", "avif",
    "jxl", "dng", "raw", "cr2", "cr3", "nef", "arw", "raf", "orf", "rw2"};
constexpr std::array<std::string_view, 14> kVideoExtensions{
    "mp4", "m4v", "mov", "mkv", "avi", "wmv", "webm", "mpg", "mpeg", "mts", "m2ts", "ts", "3gp", "3g2"};

// Cloud-only content, as a sync client marks it.
constexpr std::uint32_t kOfflineAttribute = 0x1000;
constexpr std::uint32_t kRecallOnDataAccessAttribute = 0x400000;

// A negative second count gives no text; 0, the epoch itself, is still formatted.
std::optional<std::string> modified_text(const struct statx_timestamp& time) {
  if (time.tv_sec < 0) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
  return records::format_rfc3339(std::chrono::sys_time<std::chrono::nanoseconds>(since_epoch));
}

std::string join_path(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path += folder;
  // A root of "/" already ends in the separator, so "/" and "a.jpg" give "/a.jpg", while "/pics"
  // and "a.jpg" give "/pics/a.jpg".
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace

// Cutting to the file name first keeps a dot in a folder's name from counting: "x.jpg/readme" has
// no extension. "IMG.JPG" is looked up as "jpg" and is a picture, "a.tar.gz" is looked up as "gz"
// and gives none, and ".png" is a picture because the dot may come first.
std::optional<MediaKind> classify_media_path(std::string_view path) {
  const std::string_view name = path_file_name(path);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view raw = name.substr(dot + 1);
  if (raw.size() > 4) return std::nullopt;  // no extension of the tables is longer
  std::string extension(raw);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::ranges::find(kPictureExtensions, extension) != kPictureExtensions.end())
    return MediaKind::Picture;
  if (std::ranges::find(kVideoExtensions, extension) != kVideoExtensions.end())
    return MediaKind::Video;
  return std::nullopt;
}

bool path_components_less(std::string_view a, std::string_view b) {
  // The separator ranks below every byte a name can hold, which orders the
  // texts as their component lists.
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    // The cast to unsigned char ranks bytes from 0x80 up above ASCII even where char is signed,
    // and the + 1 leaves 0 to the separator alone. For "a/b" and "a b" the second position
    // compares 0 with 33, so "a/b" comes first.
    const auto x = a[i] == '/' ? 0 : static_cast<unsigned>(static_cast<unsigned char>(a[i])) + 1;
    const auto y = b[i] == '/' ? 0 : static_cast<unsigned>(static_cast<unsigned char>(b[i])) + 1;
    if (x != y) return x < y;
  }
  // One text is a prefix of the other here, so a folder precedes its content. Equal texts give
  // false, as a sort's strict ordering requires.
  return a.size() < b.size();
}

std::string_view path_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_existing_absolute_folder(const std::string& root) {
  // stat reads up to the first NUL, so a root with one inside would be tested as a different,
  // shorter path.
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::vector<MediaCandidate>> collect_media_candidates(
    const DuplicateMediaScanRequest& request, bool pictures_only,
    const operations::OperationControl* control, DuplicateScanStats& stats,
    const platform::ItemFileSystem& fs) {
  std::vector<MediaCandidate> candidates;
  platform::FolderWalk walk(fs, /*follow_links=*/false);
  // A root that cannot be started is one counted error and an empty list, not a failed result.
  if (!walk.start(request.root)) {
    ++stats.errors;
    return candidates;
  }
  const platform::PlaceholderSource* cloud =
      request.include_cloud_files ? nullptr : platform::active_placeholder_source();
  // The path of each folder on the branch; the innermost last.
  std::vector<std::string> folders{request.root};

  while (walk.depth() > 0) {
    TX_TRY(poll_analysis_control(control));
    const std::optional<platform::FolderWalk::Item> item = walk.next();
    // No item means this folder's listing is over, by its end or by an error. The walk and
    // `folders` step back together; otherwise later paths would be joined to the wrong folder.
    if (!item) {
      if (walk.listing_error() != 0) ++stats.errors;
      walk.leave();
      folders.pop_back();
      continue;
    }
    unsigned char type = item->type;
    struct statx info {};
    bool have_info = false;
    // Some file systems list names without a type, so the type comes from metadata here, which is
    // kept to spare a second read below.
    if (type == DT_UNKNOWN) {
      if (fs.stat_at(walk.folder_fd(), item->name, false, info) != 0) {
        ++stats.errors;
        continue;
      }
      have_info = true;
      type = S_ISDIR(info.stx_mode) ? DT_DIR : S_ISLNK(info.stx_mode) ? DT_LNK
             : S_ISREG(info.stx_mode)                                 ? DT_REG
                                                                      : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (!request.recursive) continue;
      std::string path = join_path(folders.back(), item->name_view);
      // The path is pushed only when the walk really went in, since the matching pop happens when
      // that folder's listing ends.
      switch (walk.enter(item->name)) {
        case platform::FolderWalk::Entry::Entered:
          folders.push_back(std::move(path));
          break;
        case platform::FolderWalk::Entry::Unreadable:
          ++stats.errors;
          break;
        default:
          break;
      }
      continue;
    }
    if (type != DT_REG) continue;  // links, and pipes, sockets and devices

    // Counts regular files whatever their extension. `media_files` below counts those of a
    // requested kind, including ones dropped later as empty, offline or unreadable, so it can
    // exceed the number of candidates.
    ++stats.scanned_files;
    const std::optional<MediaKind> kind = classify_media_path(item->name_view);
    if (!kind) continue;
    // With `pictures_only` set, the request's own picture and video switches are not consulted.
    if (pictures_only && *kind != MediaKind::Picture) continue;
    if (!pictures_only && !(*kind == MediaKind::Picture ? request.pictures : request.videos)) continue;
    ++stats.media_files;

    // Metadata is read only after the name has passed, so files of other kinds cost no extra call
    // unless their type was unknown.
    if (!have_info && fs.stat_at(walk.folder_fd(), item->name, false, info) != 0) {
      ++stats.errors;
      continue;
    }
    if (!S_ISREG(info.stx_mode)) continue;  // replaced since it was listed
    if (info.stx_size == 0) continue;
    std::string path = join_path(folders.back(), item->name_view);
    if (cloud != nullptr) {
      const auto marks = cloud->marks_of_path(path);
      if (marks && (marks->attributes & (kOfflineAttribute | kRecallOnDataAccessAttribute)) != 0) {
        ++stats.skipped_offline;
        continue;
      }
    }
    if (!json::is_valid_utf8(path)) {
      ++stats.errors;
      continue;
    }
    candidates.push_back(MediaCandidate{.path = std::move(path),
                                        .modified = modified_text(info.stx_mtime),
                                        .size = info.stx_size,
                                        .kind = *kind});
  }
  // Listing order depends on the file system; sorting gives later stages the same sequence for the
  // same files.
  std::ranges::stable_sort(candidates, [](const MediaCandidate& a, const MediaCandidate& b) {
    return path_components_less(a.path, b.path);
  });
  return candidates;
}

}  // namespace tx::duplicates
