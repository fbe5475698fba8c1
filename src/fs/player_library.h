// The audio player's view of the disk: pages of the folders below its
// trusted library root, and M3U/M3U8 playlists read in and written out. Both
// stay narrow: local files only, no links followed at the last step, nothing
// inside a folder the active profile hides, hard limits on every size, and
// a written playlist never replaces anything.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/player_records.h"
#include "platform/blocked_roots.h"

namespace tx::fs {

inline constexpr std::size_t kPlaylistByteLimit = 2'097'152;
inline constexpr std::size_t kPlaylistLineLimit = 20'000;
inline constexpr std::size_t kPlaylistEntryByteLimit = 32'767;
inline constexpr std::size_t kPlaylistTrackLimit = 10'000;
inline constexpr std::size_t kPlaylistLabelLimit = 256;
inline constexpr std::uint64_t kBrowserOffsetLimit = 10'000;
inline constexpr std::uint64_t kBrowserPageLimit = 250;
inline constexpr std::size_t kBrowserListingLimit = 50'000;
inline constexpr std::size_t kBrowserSupportedLimit = 10'000;

// A path the player accepts as local: absolute, without NUL, "::" or a ".."
// component (a colon is ordinary).
bool is_player_local_path(std::string_view path);

// Whether the extension after the path's last "." is one of the player's
// audio formats, letters compared without case.
bool is_supported_audio_path(std::string_view path);

// Streaming addresses: "://" anywhere, or a scheme of two or more characters
// (a letter, then letters, digits, "+", "-", ".") and a colon.
bool is_url_like_entry(std::string_view entry);

// A letter and a colon alone, or followed by anything but a separator.
bool is_drive_relative_entry(std::string_view entry);

// A plain relative entry: no NUL, no "::", no leading separator ("/" and "\"
// alike), no device prefix and no drive letter.
bool is_relative_playlist_entry(std::string_view entry);

// How a path is shown and written into playlists: the path itself.
std::string display_path_text(std::string_view path);

// The playlist bytes as UTF-8 text, a leading byte-order mark dropped: UTF-8
// as it is; otherwise an M3U8 file fails and an M3U file is read as
// Windows-1252.
Result<std::string> decode_playlist_text(std::string_view bytes, bool m3u8);

// The folders the active profile hides (platform::BlockedRoots), resolved
// once for a whole call.
class ProfileBlockedRoots {
 public:
  explicit ProfileBlockedRoots(const std::vector<std::string>& roots) : roots_(roots) {}
  // Fails with "The playlist targets a location hidden by the active profile".
  Result<void> ensure_not_hidden(std::string_view resolved_path) const;

 private:
  platform::BlockedRoots roots_;
};

Result<void> ensure_not_hidden_by_profile(std::string_view resolved_path,
                                          const std::vector<std::string>& blocked_roots);

// "Failed to write playlist: {}".
std::string describe_playlist_write_failure(std::string_view system_text);

Result<PlayerPlaylist> read_player_playlist(std::string_view path, const std::vector<std::string>& blocked_roots);

// Answers the display form of the written playlist.
Result<std::string> write_player_playlist(std::string_view target, const std::vector<std::string>& tracks,
                                          const std::vector<std::string>& blocked_roots);

// Creates target with bytes through a new temporary beside it, never over
// anything; no temporary survives, whatever happens.
Result<void> publish_playlist_file(std::string_view target, std::string_view bytes);

// The canonical form of the browser's root, which must be a local folder
// path whose last component is no link.
Result<std::string> resolve_player_browser_root(std::string_view root);

Result<AudioBrowserPage> read_audio_browser_page(std::string_view root, std::string_view directory,
                                                 std::uint64_t offset, std::uint64_t limit);

// True only for a folder or playable track that still lies below the root;
// never fails.
bool validate_audio_browser_target(std::string_view root, std::string_view target,
                                   std::string_view expected_kind);

namespace testing {
// Runs between the temporary's flush and its rename (where a test makes a
// file appear at the target).
void set_before_playlist_publish_hook(void (*hook)(const std::string& target));
}  // namespace testing

}  // namespace tx::fs
