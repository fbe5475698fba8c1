// The command on SQLite database files: inspect_sqlite_viewer. It reads its
// arguments, awaits one body on the blocking pool and replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::viewers {

core::Task<void> handle_inspect_sqlite_viewer(core::Call call);

}  // namespace tx::viewers
