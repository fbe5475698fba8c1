/*
 * Reads each command's arguments from the call, hands them to the function that does the work and
 * turns the result into a reply or a thrown CommandError. The synchronous handlers share
 * reply_or_throw for that last step. The delete inspection is a coroutine instead: it refuses bad
 * paths first, then awaits the count on the blocking pool.
 */
#include "copyplan/simple_file_commands.h"

#include <fmt/format.h>

#include <exception>

#include "copyplan/delete_inspection.h"
#include "copyplan/simple_copy.h"
#include "copyplan/simple_item_commands.h"
#include "copyplan/simple_move.h"
#include "core/app.h"
#include "core/command_error.h"
#include "fileops/file_command_frame.h"

namespace tx::copyplan {
namespace {

// Throws before any reply is made, so a failed command only reports its error text. A void result
// has no value to send and is answered with null.
template <class T>
void reply_or_throw(core::Call& call, const Result<T>& result) {
  if (!result) throw CommandError(result.error().text());
  if constexpr (std::is_void_v<T>) {
    call.reply_null();
  } else {
    call.reply(*result);
  }
}

}  // namespace

void handle_copy_items(core::Call& call) {
  const auto sources = call.path_list_arg("sources");
  const std::string destination = call.path_arg("destination");
  reply_or_throw(call, copy_items_simply(call.app(), sources, destination));
}

void handle_move_items(core::Call& call) {
  const auto sources = call.path_list_arg("sources");
  const std::string destination = call.path_arg("destination");
  reply_or_throw(call, move_items_simply(call.app(), sources, destination));
}

void handle_delete_items(core::Call& call) {
  const auto sources = call.path_list_arg("sources");
  reply_or_throw(call, delete_items_simply(call.app(), sources));
}

void handle_rename_item(core::Call& call) {
  const std::string old_path = call.path_arg("oldPath");
  const std::string new_path = call.path_arg("newPath");
  reply_or_throw(call, rename_item_simply(old_path, new_path));
}

void handle_create_folder(core::Call& call) {
  const std::string path = call.path_arg("path");
  // Read as text, not as a path: a NUL in it is refused by the name rule.
  const auto name = call.arg<std::string>("name");
  reply_or_throw(call, create_named_folder(path, name));
}

// The call is taken by value so that it lives in the coroutine frame and can still be answered
// after the await.
core::Task<void> handle_inspect_delete_items(core::Call call) {
  std::vector<std::string> sources = call.path_list_arg("sources");
  if (auto refused = fileops::reject_parent_navigation_entries(sources); !refused) {
    throw CommandError(refused.error().text());
  }
  // The closure owns the paths, so the work does not depend on this frame's locals while it runs
  // on the pool.
  auto work = [sources = std::move(sources)] { return inspect_delete_selection(sources); };
  // A task that ends abnormally (or that the runtime drops while closing)
  // comes back as an exception from the await.
  std::string failure;
  // The text is copied out because the caught exception ends with its handler. The reply is inside
  // the try as well, so an exception from it gets the same prefix.
  try {
    const records::DeleteInspection counted = co_await call.app().runtime().blocking(std::move(work));
    call.reply(counted);
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  throw CommandError(fmt::format("Delete inspection failed: {}", failure));
}

}  // namespace tx::copyplan
