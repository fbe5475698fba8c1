/*
 * Reads and writes M3U playlists and pages through folders of audio files. Paths go through the
 * same steps: a check of the text, an lstat that sees a link as a link, then realpath, whose
 * result is what the hidden-location and containment checks judge. Playlist reading decodes the
 * bytes, classifies each line and resolves each track; writing checks all tracks before anything
 * is put on disk. The browser keeps no state between calls, so each page lists and sorts the
 * folder afresh.
 */
#include "fs/player_library.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "fs/listing_sort.h"
#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/file_name_rule.h"
#include "platform/os_error.h"
#include "platform/path_forms.h"
#include "platform/regular_file.h"
#include "platform/white_space.h"

namespace tx::fs {
namespace {

std::unexpected<Error> player_failure(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

constexpr std::string_view kHiddenByProfile = "The playlist targets a location hidden by the active profile";

// Changes only A to Z, whatever the locale; bytes from 0x80 up pass through, so UTF-8 sequences
// stay whole.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool starts_with_ascii_icase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

bool ends_with_ascii_icase(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && starts_with_ascii_icase(text.substr(text.size() - suffix.size()), suffix);
}

// A path that ends in a slash gives an empty name.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The folder part of an absolute path ("/" for a file at the root); empty
// when there is none.
std::string_view folder_of(std::string_view path) {
  // "/a.mp3" gives "/", "/m/a.mp3" gives "/m", and "a.mp3" gives an empty view.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  // Adds a separator only where one is missing, so "/" and "a.mp3" give "/a.mp3" and not
  // "//a.mp3".
  if (joined.empty() || joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

std::optional<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free. It fails when any component is missing, which is why a file still to be created cannot
  // be resolved this way.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Uses lstat, so a link as the last component is reported as a link. Links in earlier components
// are still followed.
std::optional<struct ::stat> own_metadata(const std::string& path) {
  struct ::stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// Text of the system's error for a failure that carries one.
std::string system_text_of(const Error& error) {
  return error.os_code() != 0 ? platform::os_error_text(error.os_code()) : error.text();
}

// The playlist's name without its extension, at most 256 characters.
std::string playlist_label(std::string_view canonical) {
  std::string_view stem = file_name_of(canonical);
  // Only the last extension goes: "mix.v2.m3u8" becomes "mix.v2". A name whose only dot is its
  // first character, such as ".m3u", is kept whole.
  if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
  if (stem.empty() || !json::is_valid_utf8(stem)) return "Playlist";
  std::size_t characters = 0;
  std::size_t end = 0;
  // Counts code points, not bytes. The inner loop takes in the continuation bytes (10xxxxxx) of
  // the current character, so the cut never falls inside one; this relies on the UTF-8 check
  // above.
  while (end < stem.size() && characters < kPlaylistLabelLimit) {
    ++end;
    while (end < stem.size() && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) ++end;
    ++characters;
  }
  return std::string(stem.substr(0, end));
}

// Code page 1252 for 0x80 to 0x9F; the five unassigned bytes stand for
// themselves.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::atomic<void (*)(const std::string&)> before_publish_hook{nullptr};

// White space is trimmed first, then every leading byte order mark, so a line holding nothing but
// marks becomes empty and is skipped.
std::string_view trim_playlist_line(std::string_view line) {
  line = platform::trim_white_space(line);
  while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// A line that is neither of these is reported as an error, which ends the reading of the playlist.
enum class LineKind { Skip, Track };

// The order of the tests matters: the "#EXT" test near the end catches every directive the earlier
// ones did not claim, so a newly supported directive must be handled before it. "#EXTM3U" must be
// the whole line, so "#EXTM3U8" is refused, while "# my list" is an ordinary comment. The length
// limit applies to comments too.
Result<LineKind> classify_playlist_line(std::string_view line) {
  if (line.empty()) return LineKind::Skip;
  if (line.size() > kPlaylistEntryByteLimit) return player_failure("A playlist entry exceeds the path-length limit");
  if (line.front() != '#') return LineKind::Track;
  if (starts_with_ascii_icase(line, "#EXT-X-")) return player_failure("HLS playlists are not supported");
  if (line.size() == 7 && starts_with_ascii_icase(line, "#EXTM3U")) return LineKind::Skip;
  if (starts_with_ascii_icase(line, "#EXTINF:")) return LineKind::Skip;
  if (starts_with_ascii_icase(line, "#EXT")) return player_failure("The playlist contains an unsupported directive");
  return LineKind::Skip;
}

// A track the playlist names, resolved and checked, as it goes into the
// reply.
Result<PlayerPlaylistEntry> resolve_playlist_track(std::string_view entry, std::string_view folder,
                                                   const ProfileBlockedRoots& blocked) {
  std::string path;
  if (is_player_local_path(entry)) {
    path = platform::to_extended_length_path(entry);
  } else {
    if (!is_relative_playlist_entry(entry))
      return player_failure("The playlist contains an unsupported rooted or device path");
    // Backslashes become separators only in relative entries; an absolute path keeps them, as they
    // may be part of a name. With the folder "/m/lists", the entry "..\b\a.mp3" becomes
    // "/m/lists/../b/a.mp3", which realpath turns into "/m/b/a.mp3". Unlike absolute entries,
    // relative ones may therefore contain "..".
    std::string relative(entry);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    path = join_path(folder, relative);
  }
  // Must look at the path before it is resolved: realpath would replace a final link with its
  // target, and the link test below could no longer see it.
  const auto info = own_metadata(path);
  if (!info) return player_failure("The playlist contains a missing track");
  if (S_ISLNK(info->st_mode) || S_ISDIR(info->st_mode))
    return player_failure("The playlist contains an unavailable or linked track");
  auto canonical = canonical_path(path);
  if (!canonical) return player_failure("The playlist contains a missing track");
  // Judged on the resolved path, so a track reached through a linked folder is measured by where
  // it really lies.
  TX_TRY(blocked.ensure_not_hidden(*canonical));
  std::string display = display_path_text(*canonical);
  if (display.size() > kPlaylistEntryByteLimit || !is_supported_audio_path(display))
    return player_failure("The playlist contains an unsupported track");
  const std::string_view name = file_name_of(*canonical);
  if (name.empty() || !json::is_valid_utf8(name)) return player_failure("The playlist contains an invalid track name");
  return PlayerPlaylistEntry{std::move(display), std::string(name)};
}

struct BrowserItem {
  // Points at a string literal, "folder" or "track", so the view needs no owner.
  std::string_view kind;
  std::string name;
};

}  // namespace

bool is_player_local_path(std::string_view path) {
  if (!platform::is_local_absolute_path(path)) return false;
  std::size_t start = 0;
  // Compares whole components, so "/a..b" passes and "/a/../b" does not. Each round moves past the
  // next slash; the last one sets `start` to size + 1, which ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool is_supported_audio_path(std::string_view path) {
  // Looks at the text alone and never at the file. "/m/a.FLAC" gives "flac" and passes; for
  // "/m.x/readme" the text after the last dot is "x/readme", which matches nothing.
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(path.substr(dot + 1));
  for (char& c : extension) c = ascii_lower(c);
  static constexpr std::array<std::string_view, 8> kAudio{"aac", "flac", "m4a", "mp3", "oga", "ogg", "opus", "wav"};
  return std::find(kAudio.begin(), kAudio.end(), extension) != kAudio.end();
}

bool is_url_like_entry(std::string_view entry) {
  if (entry.find("://") != std::string_view::npos) return true;
  if (entry.empty() || !is_ascii_letter(entry.front())) return false;
  // Scans a scheme: a letter, then letters, digits, "+", "-" or ".", up to a colon. "mailto:x"
  // stops at index 6 and counts as a URL. "C:" stops at 1 and is left to the drive rules, hence
  // the minimum of 2. A relative file name such as "Intro:one.mp3" is also taken for a URL.
  std::size_t i = 1;
  while (i < entry.size() && (is_ascii_letter(entry[i]) || is_ascii_digit(entry[i]) || entry[i] == '+' ||
                              entry[i] == '-' || entry[i] == '.'))
    ++i;
  return i >= 2 && i < entry.size() && entry[i] == ':';
}

bool is_drive_relative_entry(std::string_view entry) {
  if (entry.size() < 2 || !is_ascii_letter(entry[0]) || entry[1] != ':') return false;
  // "C:" and "C:a.mp3" are drive-relative; "C:/a.mp3" and "C:\a.mp3" are not, and are turned away
  // later as rooted paths.
  return entry.size() == 2 || (entry[2] != '/' && entry[2] != '\\');
}

bool is_relative_playlist_entry(std::string_view entry) {
  if (entry.empty() || entry.find('\0') != std::string_view::npos) return false;
  if (entry.find("::") != std::string_view::npos) return false;
  // Device forms ("\\?\", "\\.\", "\??\") and roots all begin with a separator.
  if (entry.front() == '/' || entry.front() == '\\') return false;
  // Refuses every drive prefix, with or without a separator after it.
  if (entry.size() >= 2 && is_ascii_letter(entry[0]) && entry[1] == ':') return false;
  return true;
}

std::string display_path_text(std::string_view path) { return std::string(path); }

Result<std::string> decode_playlist_text(std::string_view bytes, bool m3u8) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // UTF-8 is tried first for both extensions. Only an .m3u file that fails the test is read as
  // code page 1252, where every byte has a meaning, so that branch cannot fail.
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  if (m3u8) return player_failure("M3U8 playlists must be valid UTF-8");
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    // Only 0x80 to 0x9F need the table: byte 0x80 takes index 0 and becomes U+20AC. The other
    // bytes equal their code points, so 0xE9 becomes U+00E9.
    if (value >= 0x80 && value < 0xA0) {
      json::detail::append_utf8(text, kWindows1252High[value - 0x80]);
    } else {
      json::detail::append_utf8(text, value);
    }
  }
  return text;
}

// Expects a path whose links are already resolved; the callers here pass either a realpath result
// or a name joined to a resolved folder.
Result<void> ProfileBlockedRoots::ensure_not_hidden(std::string_view resolved_path) const {
  if (roots_.hides(resolved_path)) return player_failure(kHiddenByProfile);
  return {};
}

// Builds the set of roots for a single check. Code that checks many paths should keep one
// ProfileBlockedRoots, as the playlist reader and writer do.
Result<void> ensure_not_hidden_by_profile(std::string_view resolved_path,
                                          const std::vector<std::string>& blocked_roots) {
  return ProfileBlockedRoots(blocked_roots).ensure_not_hidden(resolved_path);
}

std::string describe_playlist_write_failure(std::string_view system_text) {
  return fmt::format("Failed to write playlist: {}", system_text);
}

Result<PlayerPlaylist> read_player_playlist(std::string_view path, const std::vector<std::string>& blocked_roots) {
  if (!is_player_local_path(path) || !(ends_with_ascii_icase(path, ".m3u") || ends_with_ascii_icase(path, ".m3u8")))
    return player_failure("Choose a local M3U or M3U8 playlist");
  const std::string extended = platform::to_extended_length_path(path);
  const auto info = own_metadata(extended);
  if (!info) return player_failure("The playlist is unavailable");
  // The metadata comes from lstat, so a playlist that is itself a link fails the regular-file
  // test. The size test refuses a large file before it is opened.
  if (!S_ISREG(info->st_mode) || static_cast<std::uint64_t>(info->st_size) > kPlaylistByteLimit)
    return player_failure("The playlist is unavailable or exceeds the 2 MiB limit");
  const auto canonical = canonical_path(extended);
  if (!canonical) return player_failure("The playlist is unavailable");
  const ProfileBlockedRoots blocked(blocked_roots);
  TX_TRY(blocked.ensure_not_hidden(*canonical));

  // Opened without blocking and checked again: something swapped in since
  // the metadata read (a FIFO) must not hold the worker.
  std::string bytes;
  {
    auto file = platform::open_regular_file_for_reading(*canonical, platform::FinalLink::Refuse);
    if (!file) return player_failure(fmt::format("Failed to read playlist: {}", system_text_of(file.error())));
    // One byte more than the limit, so a file that grew after the size check is noticed: filling
    // that extra byte proves it is too long, without reading the rest.
    bytes.resize(kPlaylistByteLimit + 1);
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(file->handle.get(), bytes.data() + filled, bytes.size() - filled);
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return player_failure(fmt::format("Failed to read playlist: {}", platform::os_error_text(errno)));
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    if (filled > kPlaylistByteLimit) return player_failure("The playlist exceeds the 2 MiB limit");
    bytes.resize(filled);
  }
  const std::string text = TX_TRY(decode_playlist_text(bytes, ends_with_ascii_icase(path, ".m3u8")));
  // Relative entries start from the folder of the resolved playlist, not from the path as it was
  // sent.
  const std::string_view folder = folder_of(*canonical);
  if (folder.empty()) return player_failure("The playlist folder is invalid");

  PlayerPlaylist playlist;
  std::size_t lines = 0;
  std::string_view rest = text;
  // A final newline adds no extra line: "a\nb\n" yields "a" and "b", after which `rest` is empty.
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Blank lines and comments count too, so the limit bounds the work and not just the number of
    // tracks.
    if (++lines > kPlaylistLineLimit) return player_failure("The playlist exceeds the 20,000-line limit");
    line = trim_playlist_line(line);
    if (TX_TRY(classify_playlist_line(line)) == LineKind::Skip) continue;
    if (is_url_like_entry(line) || is_drive_relative_entry(line))
      return player_failure("Streaming URLs and drive-relative playlist entries are not supported");
    if (playlist.entries.size() >= kPlaylistTrackLimit)
      return player_failure("The playlist exceeds the 10,000-track limit");
    // The first track that fails ends the whole read with its error; no partial playlist is
    // returned.
    playlist.entries.push_back(TX_TRY(resolve_playlist_track(line, folder, blocked)));
  }
  if (playlist.entries.empty()) return player_failure("The playlist contains no supported audio tracks");
  playlist.playlist_path = display_path_text(*canonical);
  playlist.label = playlist_label(*canonical);
  return playlist;
}

Result<std::string> write_player_playlist(std::string_view target, const std::vector<std::string>& tracks,
                                          const std::vector<std::string>& blocked_roots) {
  if (!is_player_local_path(target) || !ends_with_ascii_icase(target, ".m3u8"))
    return player_failure("New playlists must use the .m3u8 extension");
  if (tracks.empty() || tracks.size() > kPlaylistTrackLimit)
    return player_failure("The queue must contain between 1 and 10,000 local tracks");
  const std::string extended = platform::to_extended_length_path(target);
  // Gives a clear answer early, and because of lstat even a dangling link counts as existing. A
  // file that appears later is caught when publishing, which does not replace one.
  if (own_metadata(extended)) return player_failure("A file already exists at the selected playlist path");
  const std::string_view name = file_name_of(extended);
  if (!json::is_valid_utf8(name) || !platform::is_valid_file_name(name))
    return player_failure("The playlist filename is invalid");
  const std::string folder(folder_of(extended));
  if (folder.empty()) return player_failure("The playlist folder is invalid");
  const auto folder_info = own_metadata(folder);
  if (!folder_info) return player_failure("The playlist folder is unavailable");
  // Only the last folder component must not be a link; links further up are resolved just below.
  if (!S_ISDIR(folder_info->st_mode)) return player_failure("The playlist folder cannot be a linked folder");
  const auto canonical_folder = canonical_path(folder);
  if (!canonical_folder) return player_failure("The playlist folder is unavailable");
  // The file does not exist yet, so realpath cannot resolve it. The folder is resolved and the
  // name added, and that result is both checked and written to.
  const std::string destination = join_path(*canonical_folder, name);
  const ProfileBlockedRoots blocked(blocked_roots);
  TX_TRY(blocked.ensure_not_hidden(destination));

  std::string text = "#EXTM3U\r\n";
  // Tracks are checked in queue order and the first bad one refuses the whole playlist. Nothing
  // has touched the disk at this point, so there is nothing to undo.
  for (const std::string& track : tracks) {
    if (track.size() > kPlaylistEntryByteLimit || !is_player_local_path(track))
      return player_failure("The queue contains a non-local track");
    const std::string track_path = platform::to_extended_length_path(track);
    const auto info = own_metadata(track_path);
    if (!info) return player_failure("The queue contains a missing track");
    if (S_ISLNK(info->st_mode) || S_ISDIR(info->st_mode))
      return player_failure("The queue contains an unavailable or linked track");
    const auto canonical = canonical_path(track_path);
    if (!canonical) return player_failure("The queue contains a missing track");
    TX_TRY(blocked.ensure_not_hidden(*canonical));
    const std::string display = display_path_text(*canonical);
    if (!is_supported_audio_path(display)) return player_failure("The queue contains an unsupported track");
    // Writes the resolved absolute path, so the list does not depend on the folder it is stored
    // in.
    text += display;
    text += "\r\n";
    // Checked after each track, so the text can pass the limit by no more than one line. It is the
    // limit the reader applies, header and line ends included.
    if (text.size() > kPlaylistByteLimit) return player_failure("The playlist output exceeds the 2 MiB limit");
  }
  TX_TRY(publish_playlist_file(destination, text));
  return display_path_text(destination);
}

// The steps must keep this order: write, flush, then publish. The target name therefore appears
// only once the content is complete, and an existing file makes the last step fail instead of
// being overwritten.
Result<void> publish_playlist_file(std::string_view target, std::string_view bytes) {
  if (folder_of(target).empty()) return player_failure("The playlist folder is invalid");
  // Unnamed (or under a temporary name of its own) until it is whole and
  // flushed; dropped on any failure, so nothing of it survives.
  auto file = platform::PendingFile::create(std::string(target), 0666);
  if (!file) return player_failure(fmt::format("Failed to create playlist temporary file: {}", system_text_of(file.error())));
  if (auto written = file->write(bytes); !written)
    return player_failure(describe_playlist_write_failure(system_text_of(written.error())));
  if (auto flushed = file->flush(); !flushed)
    return player_failure(fmt::format("Failed to persist playlist: {}", system_text_of(flushed.error())));
  // Runs in the gap between flushing and publishing, where a test can make the target appear; with
  // no hook set, nothing happens.
  if (auto hook = before_publish_hook.load()) hook(std::string(target));
  if (auto published = file->publish_new(); !published)
    return player_failure(fmt::format("Failed to publish playlist without replacing an existing file: {}",
                                      system_text_of(published.error())));
  return {};
}

Result<std::string> resolve_player_browser_root(std::string_view root) {
  if (!is_player_local_path(root)) return player_failure("Player browser root is invalid");
  const std::string extended = platform::to_extended_length_path(root);
  const auto info = own_metadata(extended);
  if (!info) return player_failure("Player browser root is unavailable");
  // Tested on the path as given, before realpath removes the link from view.
  if (S_ISLNK(info->st_mode)) return player_failure("Player browser root cannot be a reparse point");
  auto canonical = canonical_path(extended);
  if (!canonical) return player_failure("Player browser root is unavailable");
  return std::move(*canonical);
}

Result<AudioBrowserPage> read_audio_browser_page(std::string_view root, std::string_view directory,
                                                 std::uint64_t offset, std::uint64_t limit) {
  if (!is_player_local_path(root) || !is_player_local_path(directory))
    return player_failure("Player browser accepts only local or UNC paths");
  // Done before the sums of `offset` and `limit` below are formed. A limit of 0 is refused, while
  // an offset past the last item is accepted and gives an empty page.
  if (limit < 1 || limit > kBrowserPageLimit || offset > kBrowserOffsetLimit)
    return player_failure("Player browser page is outside its bounded range");
  const std::string canonical_root = TX_TRY(resolve_player_browser_root(root));
  const std::string extended = platform::to_extended_length_path(directory);
  const auto canonical = canonical_path(extended);
  if (!canonical) return player_failure("Player browser folder is unavailable");
  // Compares resolved paths, so a folder below the root that leads through a link to a place
  // outside it is refused.
  if (!platform::is_same_or_inside_path(canonical_root, *canonical))
    return player_failure("Player browser folder escaped its trusted root");
  // A linked folder is refused even when its target lies inside the root, so this test needs the
  // unresolved path.
  if (const auto info = own_metadata(extended); info && S_ISLNK(info->st_mode))
    return player_failure("Player browser does not follow reparse folders");

  struct CloseListing {
    // unique_ptr calls this only for a non-null pointer, so a failed opendir never reaches
    // closedir.
    void operator()(DIR* listing) const { ::closedir(listing); }
  };
  std::unique_ptr<DIR, CloseListing> listing(::opendir(canonical->c_str()));
  if (!listing)
    return player_failure(fmt::format("Failed to read player browser folder: {}", platform::os_error_text(errno)));
  // Belongs to `listing` and is closed with it, so it must not be closed here or used after
  // `listing` is gone.
  const int folder_fd = ::dirfd(listing.get());
  std::vector<BrowserItem> items;
  std::size_t seen = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counts every entry but "." and "..", usable or not, so a huge folder without any audio is
    // stopped too. The second limit below counts only the entries kept.
    if (++seen > kBrowserListingLimit) return player_failure("Player browser folder contains too many entries");
    if (!platform::is_valid_file_name(name)) continue;
    struct ::stat info {};
    // Links are not followed, so they match neither kind below and are left out. An entry that
    // vanished since readdir fails here and is skipped without failing the page.
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string_view kind;
    if (S_ISDIR(info.st_mode)) {
      kind = "folder";
    } else if (S_ISREG(info.st_mode) && is_supported_audio_path(name)) {
      kind = "track";
    } else {
      continue;
    }
    // The name is copied because the next readdir may overwrite the entry it points into.
    items.push_back({kind, std::string(name)});
    if (items.size() > kBrowserSupportedLimit)
      return player_failure("Player browser folder contains too many supported entries");
  }
  fs::stable_sort_by_key(
      items,
      [](const BrowserItem& item) {
        // False sorts before true, so folders come first, then names without regard to case. The
        // exact name settles ties such as "A" and "a", which keeps the order the same from one
        // page request to the next while the folder does not change.
        return std::tuple(item.kind != "folder", platform::lowercase_text(item.name), item.name);
      },
      std::less<>{});

  AudioBrowserPage page;
  // With 5 items and a limit of 2, offset 2 returns items 2 and 3 and 4 < 5 reports more; offset 4
  // returns item 4, and 6 < 5 is false.
  page.has_more = offset + limit < items.size();
  for (std::uint64_t i = offset; i < items.size() && i < offset + limit; ++i) {
    page.entries.push_back({std::move(items[i].name), items[i].kind == "folder" ? AudioBrowserEntryKind::Folder
                                                                               : AudioBrowserEntryKind::Track});
  }
  return page;
}

// Applies the browser's root, containment and link rules to one target, but answers every refusal
// with a plain false and gives no reason.
bool validate_audio_browser_target(std::string_view root, std::string_view target,
                                   std::string_view expected_kind) {
  if (!is_player_local_path(root) || !is_player_local_path(target)) return false;
  const auto canonical_root = resolve_player_browser_root(root);
  if (!canonical_root) return false;
  const std::string extended = platform::to_extended_length_path(target);
  const auto canonical = canonical_path(extended);
  if (!canonical || !platform::is_same_or_inside_path(*canonical_root, *canonical)) return false;
  const auto info = own_metadata(extended);
  if (!info || S_ISLNK(info->st_mode)) return false;
  if (expected_kind == "track") return !S_ISDIR(info->st_mode) && is_supported_audio_path(target);
  if (expected_kind == "folder") return S_ISDIR(info->st_mode);
  // Any other kind is refused, and the comparison is case-sensitive.
  return false;
}

namespace testing {
// The hook is shared by the whole process and stays until replaced; passing null removes it.
void set_before_playlist_publish_hook(void (*hook)(const std::string& target)) { before_publish_hook = hook; }
}  // namespace testing

}  // namespace tx::fs
