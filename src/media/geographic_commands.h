// The map's geographic sessions and reads, for the main window only.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::media {

// `begin_geographic_session` { sessionId, paths, blockedRoots } -> null
void handle_begin_geographic_session(core::Call& call);

// `end_geographic_session` { sessionId } -> null, also for an unknown id
void handle_end_geographic_session(core::Call& call);

// `read_geographic_file` { path, sessionId, preview? } -> GeographicFile;
// fails with the object { status, message }.
core::Task<void> handle_read_geographic_file(core::Call call);

}  // namespace tx::media
