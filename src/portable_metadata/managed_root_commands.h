// Commands on managed roots, label conflicts, item overlays and pinned media
// stacks: init_managed_root, detect_managed_root, list_label_conflicts,
// resolve_label_conflict, get_item_overlays, pin_media_stack. Each reads its
// arguments, awaits one body on the blocking pool and replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::portable_metadata {

core::Task<void> handle_init_managed_root(core::Call call);
core::Task<void> handle_detect_managed_root(core::Call call);
core::Task<void> handle_list_label_conflicts(core::Call call);
core::Task<void> handle_resolve_label_conflict(core::Call call);
core::Task<void> handle_get_item_overlays(core::Call call);
core::Task<void> handle_pin_media_stack(core::Call call);

}  // namespace tx::portable_metadata
