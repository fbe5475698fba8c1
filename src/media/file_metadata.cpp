/*
 * Reports what is known about files and guesses what a folder mostly holds. Both metadata readers
 * pass through collect_file_metadata, which opens the file first, then runs the providers chosen
 * by extension, then those with an empty extension list. The single-file reader adds size and
 * times from a second stat, while the bulk reader returns provider fields alone. The folder
 * classifier shares none of this: it judges from entry names and types, through the file system
 * interface it is handed.
 */
#include "media/file_metadata.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "media/audio_metadata.h"
#include "media/image_metadata.h"
#include "media/local_file_open.h"
#include "media/media_path.h"
#include "media/nfo_metadata.h"
#include "media/video_metadata.h"
#include "platform/local_time_text.h"

namespace tx::media {
namespace {

// The folder classes of get_directory_content_type: a table of their own,
// with no "wmv" and no "aac".
struct ContentClass {
  std::string_view name;
  std::vector<std::string_view> extensions;
};
// The order decides ties, because the first class above the threshold is returned. With 5 jpg and
// 5 mp4 files the threshold is 4, both classes pass it, and the answer is "images".
const std::array<ContentClass, 4> kContentClasses = {{
    {"images", {"jpg", "jpeg", "png", "gif", "bmp", "jxl", "webp", "avif"}},
    {"videos", {"mp4", "mkv", "avi", "mov", "webm"}},
    {"audio", {"mp3", "wav", "ogg", "m4a", "flac"}},
    {"code", {"c", "rs", "ts", "js", "py", "go", "md", "cpp", "css", "java", "html", "json"}},
}};

bool stat_following_links(const std::string& path, struct ::statx& out) {
  // c_str() ends at the first NUL, so a path with one inside would examine a different, shorter
  // path.
  if (path.find('\0') != std::string::npos) return false;
  // Asking for STATX_BTIME does not guarantee it; the kernel reports in stx_mask whether a birth
  // time was filled in.
  return ::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &out) == 0;
}

std::string statx_time_text(const struct ::statx_timestamp& time) {
  return platform::format_rfc3339_local(time.tv_sec, time.tv_nsec);
}

FileMetadataReply to_reply(MetadataFieldMap fields) {
  FileMetadataReply reply;
  for (auto& [key, value] : fields) reply.insert_or_assign(key, std::move(value));
  return reply;
}

}  // namespace

MetadataProviders build_metadata_providers() {
  MetadataProviders providers;
  providers.push_back(std::make_unique<ImageMetadataProvider>());
  providers.push_back(std::make_unique<AudioTagMetadataProvider>());
  providers.push_back(std::make_unique<VideoMetadataProvider>());
  providers.push_back(std::make_unique<NfoMetadataProvider>());
  return providers;
}

MetadataFieldMap collect_file_metadata(const MetadataProviders& providers, const std::string& path) {
  MetadataFieldMap fields;
  // The open is the gate: cloud-only content, folders and unreadable files
  // get no provider at all. It stays open while the providers run.
  auto gate = open_local_file_without_recall(path);
  if (!gate) return fields;
  if (const auto extension = lowercase_path_extension(path)) {
    for (const auto& provider : providers) {
      const auto extensions = provider->supported_extensions();
      if (!extensions.empty() && std::find(extensions.begin(), extensions.end(), *extension) != extensions.end())
        merge_fields(fields, provider->read(path));
    }
  }
  // A second pass keeps the every-file providers last, wherever they stand in the registry.
  for (const auto& provider : providers) {
    if (provider->supported_extensions().empty()) merge_fields(fields, provider->read(path));
  }
  return fields;
}

Result<FileMetadataReply> read_file_metadata(const std::string& path) {
  struct ::statx info {};
  // This first stat only settles that the path exists; its values are overwritten by the one
  // below.
  if (!stat_following_links(path, info)) return fail_text(ErrorKind::NotFound, std::string(kFileDoesNotExist));
  MetadataFieldMap fields = collect_file_metadata(build_metadata_providers(), path);
  // Examined again after the providers have run, so size and times are the later ones. If the path
  // has vanished meanwhile, the provider fields still go out, without size and times.
  if (stat_following_links(path, info)) {
    // A folder's size is 0, as the file system of the original platform
    // reports it; "created" is the birth time where the file system keeps
    // one, else the last write.
    const std::uint64_t size = S_ISDIR(info.stx_mode) ? 0 : info.stx_size;
    if (!fields.contains("size")) fields.insert_or_assign("size", std::to_string(size));
    // Unlike "size", both times replace a value of the same name from a provider.
    fields.insert_or_assign("modified", statx_time_text(info.stx_mtime));
    const bool has_birth = (info.stx_mask & STATX_BTIME) != 0;
    fields.insert_or_assign("created", statx_time_text(has_birth ? info.stx_btime : info.stx_mtime));
  }
  return to_reply(std::move(fields));
}

BulkMetadataReply read_bulk_metadata(const std::vector<std::string>& paths) {
  const MetadataProviders providers = build_metadata_providers();
  BulkMetadataReply reply;
  for (const std::string& path : paths) {
    struct ::statx info {};
    // One bad path is left out of the reply and does not fail the others.
    if (!stat_following_links(path, info)) continue;
    MetadataFieldMap fields = collect_file_metadata(providers, path);
    if (!fields.empty()) reply.insert_or_assign(path, to_reply(std::move(fields)));
  }
  return reply;
}

std::string_view classify_directory_content(const std::string& path, const platform::ItemFileSystem& items) {
  constexpr std::string_view kGeneric = "generic";
  if (path.find('\0') != std::string::npos) return kGeneric;
  struct ::statx info {};
  if (items.stat_at(AT_FDCWD, path.c_str(), true, info) != 0 || !S_ISDIR(info.stx_mode)) return kGeneric;
  platform::FileHandle folder;
  if (items.open_directory(AT_FDCWD, path.c_str(), folder) != 0) return kGeneric;

  std::array<int, kContentClasses.size()> counts{};
  int total = 0;
  int reads = 0;
  alignas(8) std::array<char, 16'384> buffer;
  std::size_t filled = 0;
  std::size_t at = 0;
  bool at_end = false;
  while (reads < kContentTypeEntryReads && !at_end) {
    if (at >= filled) {
      at = 0;
      filled = 0;
      // Counting failures also bounds the loop: a folder whose reads keep failing ends after fifty
      // tries.
      if (items.read_directory(folder.get(), buffer, filled) != 0) {
        ++reads;  // a failed read uses one of the fifty
        filled = 0;
        continue;
      }
      if (filled == 0) at_end = true;
      continue;
    }
    const auto* entry = reinterpret_cast<const struct ::dirent64*>(buffer.data() + at);
    // Advanced before the first skip below, so an entry passed over is not met again.
    at += entry->d_reclen;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Subfolders and links use up reads too, so a folder that lists fifty of them first comes out
    // as "generic".
    ++reads;
    unsigned char type = entry->d_type;
    // Some file systems leave the type unknown, and then a stat decides. An entry whose stat fails
    // has used a read but does not enter the total.
    if (type == DT_UNKNOWN) {
      struct ::statx entry_info {};
      if (items.stat_at(folder.get(), entry->d_name, false, entry_info) != 0) continue;
      type = S_ISDIR(entry_info.stx_mode) ? DT_DIR : S_ISLNK(entry_info.stx_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR || type == DT_LNK) continue;
    // Files without an extension or of no known class still count here, and so weigh against all
    // four classes.
    ++total;
    const auto extension = lowercase_path_extension(name);
    if (!extension) continue;
    for (std::size_t i = 0; i < kContentClasses.size(); ++i) {
      const auto& extensions = kContentClasses[i].extensions;
      if (std::find(extensions.begin(), extensions.end(), *extension) != extensions.end()) ++counts[i];
    }
  }
  if (total == 0) return kGeneric;
  // The cast drops the fraction and the test below is strict: 9 files give 3.6, so 3, and a class
  // needs 4. With 1 or 2 files the threshold is 0 and a single match is enough.
  const int threshold = static_cast<int>(static_cast<float>(total) * 0.4F);
  for (std::size_t i = 0; i < kContentClasses.size(); ++i) {
    if (counts[i] > threshold) return kContentClasses[i].name;
  }
  return kGeneric;
}

}  // namespace tx::media
