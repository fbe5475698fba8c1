// Replies of the audio player: a page of its folder browser, a loaded
// playlist and a created one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace tx::fs {

// The enumerator order is part of the JSON format. EnumTraits below lists the words without
// values, so position alone ties Folder (0) to "folder" and Track (1) to "track".
enum class AudioBrowserEntryKind : std::uint8_t { Folder, Track };

struct AudioBrowserEntry {
  std::string name;
  // An entry whose kind is never set counts as a track, so code that adds a folder has to set this
  // field.
  AudioBrowserEntryKind kind = AudioBrowserEntryKind::Track;
};

// Reply of `read_player_audio_browser_page`.
struct AudioBrowserPage {
  std::vector<AudioBrowserEntry> entries;
  bool has_more = false;  // further entries follow this page
};

struct PlayerPlaylistEntry {
  std::string path;
  std::string name;
};

// Reply of `load_player_playlist`; entries in playlist order.
struct PlayerPlaylist {
  std::string playlist_path;
  std::string label;
  std::vector<PlayerPlaylistEntry> entries;
};

// Reply of `create_player_playlist`: the playlist file that was written.
struct CreatedPlaylist {
  std::string playlist_path;
};

}  // namespace tx::fs

// A new enumerator needs its word added here at the same position.
template <>
struct tx::json::EnumTraits<tx::fs::AudioBrowserEntryKind> {
  static constexpr std::array names{std::string_view{"folder"}, std::string_view{"track"}};
};

// Ties each JSON key to a member. The key is spelled out on its own, so renaming the member leaves
// the reply unchanged, while editing the string changes what the receiver has to read. The
// specializations stand above the serialize functions because the language wants an explicit
// specialization declared before the first use that would instantiate the template.
template <>
struct tx::json::RecordTraits<tx::fs::AudioBrowserEntry> {
  using R = tx::fs::AudioBrowserEntry;
  static constexpr std::string_view name = "AudioBrowserEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("kind", &R::kind),
  };
};

// The keys are camel case where the members are not: has_more travels as "hasMore".
template <>
struct tx::json::RecordTraits<tx::fs::AudioBrowserPage> {
  using R = tx::fs::AudioBrowserPage;
  static constexpr std::string_view name = "AudioBrowserPage";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("entries", &R::entries),
      required("hasMore", &R::has_more),
  };
};

template <>
struct tx::json::RecordTraits<tx::fs::PlayerPlaylistEntry> {
  using R = tx::fs::PlayerPlaylistEntry;
  static constexpr std::string_view name = "PlayerPlaylistEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("path", &R::path),
      required("name", &R::name),
  };
};

// The nested entries are written through the PlayerPlaylistEntry traits above, so a key changed
// there changes this reply too.
template <>
struct tx::json::RecordTraits<tx::fs::PlayerPlaylist> {
  using R = tx::fs::PlayerPlaylist;
  static constexpr std::string_view name = "PlayerPlaylist";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("playlistPath", &R::playlist_path),
      required("label", &R::label),
      required("entries", &R::entries),
  };
};

// Even with one field this stays a record, so the path travels under the key "playlistPath" and
// not as a bare string.
template <>
struct tx::json::RecordTraits<tx::fs::CreatedPlaylist> {
  using R = tx::fs::CreatedPlaylist;
  static constexpr std::string_view name = "CreatedPlaylist";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("playlistPath", &R::playlist_path)};
};

namespace tx::fs {

// Each writes a whole reply body.
inline std::string serialize_audio_browser_page(const AudioBrowserPage& page) {
  return json::to_text(page);
}
inline std::string serialize_player_playlist(const PlayerPlaylist& playlist) {
  return json::to_text(playlist);
}
inline std::string serialize_created_playlist(const CreatedPlaylist& created) {
  return json::to_text(created);
}

}  // namespace tx::fs
