#include "fs/size_commands.h"


#include <algorithm>
#include <thread>

#include "core/runtime.h"
#include "fs/branch_view.h"
#include "fs/folder_size.h"
#include "fs/size_tree.h"

// The blocking work captures the handler's locals by reference: the handler's
// frame outlives the awaited call (see core/runtime.h on GCC 12).
//
// Paths are read as plain text: a NUL in one is a path that cannot be read,
// which these commands answer with their own "Path does not exist: {}".
namespace tx::fs {
namespace {
constexpr unsigned kMostWalkingThreads = 8;
}  // namespace

core::Task<void> handle_read_branch_view(core::Call call) {
  const auto path = call.arg<std::string>("path");
  // The reply is written on the blocking pool too, so only its text travels
  // back to the worker.
  auto json = co_await call.app().runtime().blocking([&] { return list_branch_view_json(path); });
  if (!json) throw CommandError(json.error().text());
  call.reply_json(std::move(*json));
}

core::Task<void> handle_scan_folder_tree(core::Call call) {
  const auto path = call.arg<std::string>("path");
  const auto depth = call.arg<std::uint32_t>("depth");
  // A deep tree's reply can be large; it is written on the blocking pool too.
  auto json = co_await call.app().runtime().blocking([&]() -> Result<std::string> {
    const FolderTree tree = TX_TRY(scan_folder_tree(path, depth));
    std::string text;
    tree.write_json(text);
    return text;
  });
  if (!json) throw CommandError(json.error().text());
  call.reply_json(std::move(*json));
}

core::Task<void> handle_calculate_folder_size(core::Call call) {
  const auto path = call.arg<std::string>("path");
  CalculationAbortFlag& abort = call.state<CalculationAbortFlag>();
  // The walk borrows idle threads of the blocking pool: the metadata reads
  // of separate folders do not wait for each other.
  auto& runtime = call.app().runtime();
  const WorkSharing sharing{
      [&runtime](std::function<void()> job) { runtime.post_blocking(std::move(job)); },
      std::clamp(std::thread::hardware_concurrency(), 1u, kMostWalkingThreads) - 1};
  const auto total = co_await call.app().runtime().blocking(
      [&] { return compute_folder_size(path, abort, system_item_file_system(), sharing); });
  if (!total) throw CommandError(total.error().text());
  call.reply(*total);
}

void handle_abort_calculation(core::Call& call) {
  call.state<CalculationAbortFlag>().set();
  call.reply_null();
}

void handle_reset_abort(core::Call& call) {
  call.state<CalculationAbortFlag>().clear();
  call.reply_null();
}

}  // namespace tx::fs
