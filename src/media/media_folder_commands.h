// The media item of the folder a panel shows, and making panels' pending
// questions obsolete.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::media {

// `resolve_media_folder` { path, owner?, requestId? } -> MediaNfo or null
core::Task<void> handle_resolve_media_folder(core::Call call);

// `cancel_media_folder` { owner, requestId } -> null
void handle_cancel_media_folder(core::Call& call);

// `quiesce_media_folders` {} -> null once no resolution runs
core::Task<void> handle_quiesce_media_folders(core::Call call);

namespace testing {
// Runs on the blocking pool as a resolution starts (where a test holds it).
void set_media_resolution_hook(void (*hook)(const std::string& path));
}  // namespace testing

}  // namespace tx::media
