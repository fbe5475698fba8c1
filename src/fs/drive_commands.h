// Commands of the drive bar and of opening outside targets: get_drives,
// get_drive_details, get_drive_space, get_drive_stats, open_external_target.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::fs {

core::Task<void> handle_get_drives(core::Call call);
core::Task<void> handle_get_drive_details(core::Call call);
core::Task<void> handle_get_drive_space(core::Call call);
core::Task<void> handle_get_drive_stats(core::Call call);
core::Task<void> handle_open_external_target(core::Call call);

}  // namespace tx::fs
