// The folder watches of the panels (`commands::watcher`).
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// `watch_directory` { path, recursive, token, artworkOnly? } -> null once the
// start has ended; "Failed to create watcher: {}", "Failed to watch
// directory: {}", "Watcher task failed: {}".
core::Task<void> handle_watch_directory(core::Call call);

// `unwatch_directory` { path, token } -> null, also when nothing matched;
// "Watcher cleanup task failed: {}".
core::Task<void> handle_unwatch_directory(core::Call call);

// `unwatch_all` {} -> null; "Watcher cleanup task failed: {}".
core::Task<void> handle_unwatch_all(core::Call call);

// `get_watched_paths` {} -> [path] of the running watches.
core::Task<void> handle_get_watched_paths(core::Call call);

}  // namespace tx::fs
