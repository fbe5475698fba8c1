// The panels' folder listing, pinned entries and typed-path targets.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

// `read_directory` { path, limit? } -> [DirectoryEntry]
core::Task<void> handle_read_directory(core::Call call);

// `get_local_pin_entries` { paths } -> [LocalPinEntry]; "Too many pinned paths"
// beyond 128.
core::Task<void> handle_get_local_pin_entries(core::Call call);

// `inspect_local_navigation_target` { path } -> NavigationTargetKind
core::Task<void> handle_inspect_local_navigation_target(core::Call call);

}  // namespace tx::fs
