/*
 * Turns a path into a description of the movie or album it holds. resolve_media_path settles on
 * one primary file by extension and size, has its fields collected, and passes them with the
 * folder's name to build_media_nfo, which prefers collected fields and falls back on the cleaned
 * name. MediaRequestRegistry stands apart: under its mutex it keeps one entry per panel and hands
 * out stop sources that share their state with that entry, so a newer question can stop an older
 * one already running.
 */
#include "media/media_folder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "json/utf8.h"
#include "media/file_metadata.h"
#include "platform/lowercase_text.h"
#include "platform/os_error.h"
#include "platform/white_space.h"

namespace tx::media {
namespace {

// Keys that build_media_nfo keeps out of extra_fields. A field given its own member in the record
// belongs here too, or it would appear twice.
constexpr std::array<std::string_view, 13> kKnownFieldKeys{"album",   "artist", "bitrate", "duration", "format",
                                                          "has_nfo", "nfo_source", "plot", "rating",   "studio",
                                                          "title",   "year",   "director"};

// Trailing slashes are dropped first, so "/a/b/" gives "b". The root "/" gives an empty name,
// which build_media_nfo treats as no name.
std::string_view name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  // A file directly under the root keeps "/" as its parent instead of an empty string.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// The name's extension; none when it has no dot or its only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// Only the last dot counts: "Film.2010.mkv" gives "Film.2010", while ".mkv" stays whole.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// Code points of valid UTF-8 with their byte ranges.
template <class Visit>
void for_each_code_point(std::string_view text, Visit visit) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone tells the length, which holds only for valid UTF-8; the clipping below
    // keeps a cut-off sequence from reading past the end.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    // The shift leaves just the payload bits of the lead byte. For C3 A9 the length is 2, the mask
    // 1F, and 3 shifted by six with 29 added gives E9.
    char32_t value = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    visit(value, i, length);
    i += length;
  }
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains `what` cannot loop
  // forever.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// Makes a display title from a file or folder name: "Blue_River.(1999).1080p" becomes "Blue River
// 1080p".
std::string clean_media_name(std::string name) {
  for (char& c : name)
    if (c == '.' || c == '_') c = ' ';
  if (const auto year = extract_release_year(name)) {
    // The bracketed forms go first; removing the bare year first would leave empty brackets in the
    // middle of the name.
    replace_all(name, "(" + *year + ")", "");
    replace_all(name, "[" + *year + "]", "");
    replace_all(name, *year, "");
  }
  std::string joined;
  std::string piece;
  const auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += piece;
    piece.clear();
  };
  // Words are collected and joined by one space, which closes the gaps left by the removed year
  // and by runs of separators.
  for_each_code_point(name, [&](char32_t value, std::size_t at, std::size_t length) {
    if (platform::is_white_space(value)) {
      flush();
    } else {
      piece.append(name, at, length);
    }
  });
  flush();
  std::string_view view = joined;
  const auto is_bracket = [](char c) { return c == '(' || c == ')' || c == '-' || c == '[' || c == ']'; };
  while (!view.empty() && is_bracket(view.front())) view.remove_prefix(1);
  while (!view.empty() && is_bracket(view.back())) view.remove_suffix(1);
  // Stripping brackets and dashes can bare a space: "River -" becomes "River " and needs this last
  // trim.
  return std::string(platform::trim_white_space(view));
}

// Counts code points, not bytes, so the cut never splits a character. A value of exactly 4,000
// stays whole; the 4,001st marks the cut at its first byte.
std::string cut_extra_field(const std::string& value) {
  std::size_t characters = 0;
  std::size_t end = value.size();
  bool cut = false;
  for_each_code_point(value, [&](char32_t, std::size_t at, std::size_t) {
    // The visitor cannot stop the walk, so the remaining code points are ignored here.
    if (cut) return;
    if (characters == kExtraFieldLimit) {
      end = at;
      cut = true;
      return;
    }
    ++characters;
  });
  return cut ? value.substr(0, end) + "..." : value;
}

std::optional<std::string> field(const MetadataFieldMap& fields, std::string_view key) {
  const auto found = fields.find(std::string(key));
  if (found == fields.end()) return std::nullopt;
  return found->second;
}

MetadataFieldMap collect_with_providers(const std::string& path) {
  return collect_file_metadata(build_metadata_providers(), path);
}

}  // namespace

Result<std::stop_source> MediaRequestRegistry::register_request(std::string_view owner, std::uint64_t request_id,
                                                                 bool obsolete_from_start) {
  if (owner != "left" && owner != "right") return fail_text(ErrorKind::Invalid, "Invalid media request owner");
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(owner);
  if (found != entries_.end() &&
      (found->second.request_id > request_id ||
       (found->second.request_id == request_id && found->second.flag.stop_requested()))) {
    // The late question gets its own stopped source and the entry stays untouched: with 7
    // registered, asking for 5 does not disturb 7.
    std::stop_source obsolete;
    obsolete.request_stop();
    return obsolete;
  }
  // Also reached when the same id is asked again while still live; the earlier holder is stopped
  // and the new flag takes its place.
  if (found != entries_.end()) found->second.flag.request_stop();
  Entry entry{request_id, std::stop_source()};
  // A question obsolete from the start is still recorded, so lower ids arriving after it are
  // refused as well.
  if (obsolete_from_start) entry.flag.request_stop();
  // Copies of a stop source share one state, so stopping the entry's flag later reaches the
  // caller's copy.
  std::stop_source flag = entry.flag;
  entries_.insert_or_assign(std::string(owner), std::move(entry));
  return flag;
}

void MediaRequestRegistry::make_all_obsolete() {
  std::lock_guard lock(mutex_);
  // The entries stay, so asking again with the same id is answered as obsolete while a higher id
  // starts afresh.
  for (auto& [owner, entry] : entries_) entry.flag.request_stop();
}

std::optional<std::string> media_kind_of_path(std::string_view path) {
  const auto extension = extension_of(name_of(path));
  if (!extension || !json::is_valid_utf8(*extension)) return std::nullopt;
  const std::string lower = platform::lowercase_text(*extension);
  for (const std::string_view movie : {"mp4", "mkv", "avi", "mov", "wmv", "webm"})
    if (lower == movie) return "movie";
  for (const std::string_view album : {"mp3", "wav", "ogg", "m4a", "aac", "flac"})
    if (lower == album) return "album";
  return std::nullopt;
}

std::optional<std::string> extract_release_year(std::string_view text) {
  // A window of four ASCII digits is four bytes whatever the rest holds.
  for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
    // The window moves by one byte and ignores neighbouring digits: in "12010" the window 1201 is
    // out of range and 2010 is taken.
    const std::string_view window = text.substr(i, 4);
    if (!std::all_of(window.begin(), window.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int value = std::stoi(std::string(window));
    if (value >= 1900 && value <= 2099) return std::string(window);
  }
  return std::nullopt;
}

MediaNfo build_media_nfo(std::string_view folder, std::string_view primary_file, std::string_view kind,
                         const MetadataFieldMap& fields) {
  std::string base = "Media";
  // The folder's name comes first, then the primary file's stem, and "Media" remains when neither
  // is valid UTF-8.
  if (const std::string_view name = name_of(folder); !name.empty() && name != "/" && json::is_valid_utf8(name)) {
    base = name;
  } else if (const std::string_view stem = stem_of(name_of(primary_file)); json::is_valid_utf8(stem)) {
    base = stem;
  }
  MediaNfo nfo;
  nfo.media_type = kind;
  nfo.year = field(fields, "year");
  // A year among the fields wins over one found in the name.
  if (!nfo.year) nfo.year = extract_release_year(base);
  const std::string cleaned = clean_media_name(base);
  if (field(fields, "has_nfo") == "true") {
    nfo.source = "nfo";
  } else if (fields.contains("title") || fields.contains("album")) {
    nfo.source = "file";
  } else {
    nfo.source = "folder";
  }
  std::optional<std::string> title;
  if (!fields.empty()) {
    // For an album the "album" field is the title and the track's own "title" only a substitute; a
    // movie uses "title" alone.
    title = kind == "album" ? field(fields, "album") : std::nullopt;
    if (!title) title = field(fields, "title");
  }
  nfo.title = title.value_or(cleaned);
  nfo.rating = field(fields, "rating");
  nfo.plot = field(fields, "plot");
  nfo.director = field(fields, "director");
  nfo.studio = field(fields, "studio");
  nfo.duration = field(fields, "duration");
  nfo.nfo_source = field(fields, "nfo_source");
  // A path may hold bytes that are not UTF-8, so the stored name can differ from the real one and
  // may not open the file.
  nfo.primary_file = json::decode_utf8_lossy(primary_file);
  for (const auto& [key, value] : fields) {
    if (std::find(kKnownFieldKeys.begin(), kKnownFieldKeys.end(), key) != kKnownFieldKeys.end()) continue;
    if (platform::trim_white_space(value).empty()) continue;
    nfo.extra_fields.insert_or_assign(key, cut_extra_field(value));
  }
  return nfo;
}

Result<std::optional<MediaNfo>> resolve_media_path(std::string_view path, CollectFields collect) {
  if (collect == nullptr) collect = &collect_with_providers;
  const std::string target(path);
  struct ::stat info {};
  // A path that cannot be examined counts as holding no media, not as an error.
  if (::stat(target.c_str(), &info) != 0) return std::optional<MediaNfo>{};
  if (S_ISREG(info.st_mode)) {
    const auto kind = media_kind_of_path(target);
    if (!kind) return std::optional<MediaNfo>{};
    // The parent folder supplies the fallback title: "/m/Blue River/a.mkv" without a title field
    // is shown as "Blue River".
    return std::optional<MediaNfo>(build_media_nfo(parent_of(target), target, *kind, collect(target)));
  }
  if (!S_ISDIR(info.st_mode)) return std::optional<MediaNfo>{};

  struct CloseFolder {
    void operator()(DIR* folder) const { ::closedir(folder); }
  };
  std::unique_ptr<DIR, CloseFolder> listing(::opendir(target.c_str()));
  if (!listing) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
  std::optional<std::string> video;
  std::uint64_t video_size = 0;
  std::optional<std::string> audio;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Folders and unrelated files count towards the limit too. The system lists entries in no
    // fixed order, so in a large folder it decides which 128 are looked at.
    if (++seen > kMediaFolderScanLimit) break;
    std::string child = target;
    if (child.back() != '/') child += '/';
    child += name;
    struct ::stat child_info {};
    if (::stat(child.c_str(), &child_info) != 0 || !S_ISREG(child_info.st_mode)) continue;
    const auto kind = media_kind_of_path(name);
    if (!kind) continue;
    const auto size = static_cast<std::uint64_t>(child_info.st_size);
    // The `!video` test lets even an empty file be the first candidate; on equal sizes the earlier
    // one stays.
    if (*kind == "movie" && (!video || size > video_size)) {
      video = std::move(child);
      video_size = size;
    } else if (*kind == "album" && !audio) {
      audio = std::move(child);
    }
  }
  // Closes the folder before the fields are read, which may take long.
  listing.reset();
  if (!video && !audio) return std::optional<MediaNfo>{};
  // One video outweighs any number of audio files.
  const std::string primary = video ? *video : *audio;
  return std::optional<MediaNfo>(build_media_nfo(target, primary, video ? "movie" : "album", collect(primary)));
}

}  // namespace tx::media
