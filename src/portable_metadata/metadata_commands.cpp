/*
 * Connects the commands on label workflows, item labels and tags to the functions that read and
 * write the store. A handler gathers its arguments as locals, awaits the work on the blocking pool
 * and answers afterwards. The work refers to those locals by reference, so they must stay alive
 * until the await returns, which the coroutine frame ensures. Commands that read, advance a label
 * or upsert a tag answer with the result; the other writes answer with null.
 */
#include "portable_metadata/metadata_commands.h"

#include "portable_metadata/item_labels.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/tags.h"

namespace tx::portable_metadata {

core::Task<void> handle_list_label_workflows(core::Call call) {
  const auto root = call.path_arg("rootPath");
  auto body = [&] { return list_root_label_workflows(root); };
  const auto workflows = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(workflows));
}

core::Task<void> handle_list_label_workflow(core::Call call) {
  const auto root = call.path_arg("rootPath");
  // Left absent here; list_root_workflow_labels chooses the default workflow, so the default id is
  // kept in one place.
  const auto workflow_id = call.optional_arg<std::string>("workflowId");
  auto body = [&] { return list_root_workflow_labels(root, workflow_id); };
  const auto labels = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(labels));
}

core::Task<void> handle_save_label_workflow(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto workflow_id = call.optional_arg<std::string>("workflowId");
  const auto workflow_name = call.optional_arg<std::string>("workflowName");
  // The full list of the workflow's labels is expected, because stored labels missing from it are
  // removed by the save.
  const auto labels = call.arg<std::vector<LabelDefinition>>("labels");
  auto body = [&] { return replace_label_workflow(root, workflow_id, workflow_name, labels); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_set_item_label(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto item = call.path_arg("itemPath");
  // An absent id reaches write_item_label as an empty optional and is not refused here.
  const auto label_id = call.optional_arg<std::string>("labelId");
  auto body = [&] { return write_item_label(root, item, label_id); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_advance_item_label(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto item = call.path_arg("itemPath");
  const auto workflow_id = call.optional_arg<std::string>("workflowId");
  auto body = [&] { return step_item_label(root, item, workflow_id); };
  // The outcome of the step goes back to the caller, which therefore need not work out the next
  // label itself.
  const auto label = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(label));
}

core::Task<void> handle_upsert_tag(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto tag = call.arg<TagDefinition>("tag");
  auto body = [&] { return upsert_tag(root, tag); };
  const auto stored = co_await call.app().runtime().blocking(std::move(body));
  // Replies with the tag that upsert_tag returned, not with the one the caller sent.
  call.reply(value_or_fail(stored));
}

core::Task<void> handle_set_item_tags(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto item = call.path_arg("itemPath");
  const auto tag_ids = call.arg<std::vector<std::string>>("tagIds");
  // Both flags are false when absent. They are read independently, and a call that sets both is
  // passed on as it is.
  const auto add_only = call.optional_arg<bool>("addOnly").value_or(false);
  const auto remove_only = call.optional_arg<bool>("removeOnly").value_or(false);
  auto body = [&] { return write_item_tags(root, item, tag_ids, add_only, remove_only); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_list_tags(core::Call call) {
  const auto root = call.path_arg("rootPath");
  auto body = [&] { return list_root_tags(root); };
  const auto tags = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(tags));
}

}  // namespace tx::portable_metadata
