// The remote-location commands: connect_remote, disconnect_remote,
// list_remote, remote_read_file, remote_write_file, remote_delete,
// remote_rename, remote_mkdir. None is bound to a window.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::remote {

// Opens a session from the `config` record on the blocking pool and stores
// it under the record's id, replacing one stored there; replies the id.
core::Task<void> handle_connect_remote(core::Call call);
// Closes and forgets the session `sessionId`; null also for an unknown id.
core::Task<void> handle_disconnect_remote(core::Call call);
// Each names its session by `sessionId` and replies the operation's result.
core::Task<void> handle_list_remote(core::Call call);
core::Task<void> handle_remote_read_file(core::Call call);
core::Task<void> handle_remote_write_file(core::Call call);
core::Task<void> handle_remote_delete(core::Call call);
core::Task<void> handle_remote_rename(core::Call call);
core::Task<void> handle_remote_mkdir(core::Call call);

}  // namespace tx::remote
