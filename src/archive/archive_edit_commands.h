// The handlers of the in-place archive commands: `archive_copy`,
// `archive_delete`, `archive_mkdir` and `archive_move`. Each reads its
// arguments, decides the operation id, registers it unless the caller owns
// it (`internalOperation`), runs its job on the blocking pool and ends the
// operation before it replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::archive {

core::Task<void> handle_archive_copy(core::Call call);
core::Task<void> handle_archive_delete(core::Call call);
core::Task<void> handle_archive_mkdir(core::Call call);
core::Task<void> handle_archive_move(core::Call call);

}  // namespace tx::archive
