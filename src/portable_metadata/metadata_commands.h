// Commands on the label workflows, item labels and tags of a managed root:
// list_label_workflows, list_label_workflow, save_label_workflow,
// set_item_label, advance_item_label, upsert_tag, set_item_tags, list_tags.
// Each reads its arguments, awaits one body on the blocking pool (which opens
// the root's store for the call and closes it) and replies.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::portable_metadata {

core::Task<void> handle_list_label_workflows(core::Call call);
core::Task<void> handle_list_label_workflow(core::Call call);
core::Task<void> handle_save_label_workflow(core::Call call);
core::Task<void> handle_set_item_label(core::Call call);
core::Task<void> handle_advance_item_label(core::Call call);
core::Task<void> handle_upsert_tag(core::Call call);
core::Task<void> handle_set_item_tags(core::Call call);
core::Task<void> handle_list_tags(core::Call call);

}  // namespace tx::portable_metadata
