// The audio player's library browser and playlists, for the main window only.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// `read_player_audio_browser_page` { root, directory, offset, limit } -> AudioBrowserPage
core::Task<void> handle_read_player_audio_browser_page(core::Call call);

// `validate_player_audio_browser_target` { root, target, expectedKind } -> bool
core::Task<void> handle_validate_player_audio_browser_target(core::Call call);

// `load_player_playlist` { path, blockedRoots } -> PlayerPlaylist
core::Task<void> handle_load_player_playlist(core::Call call);

// `create_player_playlist` { target, entries, blockedRoots } -> { playlistPath }
core::Task<void> handle_create_player_playlist(core::Call call);

}  // namespace tx::fs
