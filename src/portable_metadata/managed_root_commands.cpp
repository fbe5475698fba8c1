/*
 * Connects the commands on managed roots, conflicts, overlays and stacks to the functions that do
 * the work. A handler first copies its arguments into locals, then awaits a lambda on the blocking
 * pool, then turns the result into a reply. The lambdas capture by reference, which holds because
 * the locals live in the coroutine frame until the await is over. Store access thus stays off the
 * coroutine's own thread.
 */
#include "portable_metadata/managed_root_commands.h"

#include "portable_metadata/item_overlays.h"
#include "portable_metadata/label_conflicts.h"
#include "portable_metadata/managed_roots.h"
#include "portable_metadata/media_stacks.h"

namespace tx::portable_metadata {

core::Task<void> handle_init_managed_root(core::Call call) {
  const auto root = call.path_arg("rootPath");
  // An absent mode is passed on as absent; initialize_managed_root puts the default in its place.
  const auto mode = call.optional_arg<std::string>("interopMode");
  auto body = [&] { return initialize_managed_root(root, mode); };
  const auto status = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(status));
}

core::Task<void> handle_detect_managed_root(core::Call call) {
  const auto path = call.path_arg("path");
  auto body = [&] { return find_managed_root(path); };
  // Finding no root is a success holding an empty optional, distinct from a refused path, which is
  // an error.
  const auto status = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(status));
}

core::Task<void> handle_list_label_conflicts(core::Call call) {
  const auto root = call.path_arg("rootPath");
  auto body = [&] { return read_label_conflicts(root); };
  const auto conflicts = co_await call.app().runtime().blocking(std::move(body));
  call.reply(value_or_fail(conflicts));
}

core::Task<void> handle_resolve_label_conflict(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto rel_path = call.arg<std::string>("relPath");  // a key the list handed out, used verbatim
  const auto selected = call.arg<std::string>("selectedLabelId");
  // Stays optional down to the body, so that no expected label is not confused with some label id.
  const auto expected = call.optional_arg<std::string>("expectedCurrentId");
  auto body = [&] { return apply_label_conflict_choice(root, rel_path, selected, expected); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

core::Task<void> handle_get_item_overlays(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto paths = call.path_list_arg("itemPaths");
  auto body = [&] { return read_item_overlays_reply(root, paths); };
  auto reply = co_await call.app().runtime().blocking(std::move(body));
  // The body's result is already a finished reply, so it is moved out and sent as JSON; this is
  // why the local is not const.
  call.reply_json(value_or_fail(std::move(reply)));
}

core::Task<void> handle_pin_media_stack(core::Call call) {
  const auto root = call.path_arg("rootPath");
  const auto primary = call.path_arg("primaryPath");
  const auto children = call.path_list_arg("children");
  const auto kind = call.arg<std::string>("kind");
  auto body = [&] { return pin_media_stack(root, primary, children, kind); };
  succeeded_or_fail(co_await call.app().runtime().blocking(std::move(body)));
  call.reply_null();
}

}  // namespace tx::portable_metadata
