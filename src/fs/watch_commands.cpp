#include "fs/watch_commands.h"

#include <exception>

#include "core/runtime.h"
#include "fs/watcher_state.h"

// The blocking work captures the handler's locals by reference: the handler's
// frame outlives the awaited call, and GCC 12 destroys a lambda temporary
// with moved-in captures twice inside a co_await expression. A blocking task
// that throws is reported with its own text; nothing is awaited in a catch.
namespace tx::fs {
namespace {

// Stops watchers on the blocking pool; "Watcher cleanup task failed: {}"
// when the task itself fails.
template <class F>
core::Task<void> run_cleanup_task(core::Runtime& runtime, F& stop) {
  bool stopped = false;
  std::string task_failure;
  try {
    co_await runtime.blocking(stop);
    stopped = true;
  } catch (const std::exception& error) {
    task_failure = error.what();
  }
  if (!stopped) throw CommandError("Watcher cleanup task failed: " + task_failure);
}

}  // namespace

core::Task<void> handle_watch_directory(core::Call call) {
  const std::string path = call.path_arg("path");
  const bool recursive = call.arg<bool>("recursive");
  const auto token = call.arg<std::uint64_t>("token");
  const bool artwork_only = call.optional_arg<bool>("artworkOnly").value_or(false);
  WatcherState& state = call.state<WatcherState>();

  auto replaced = state.insert_placeholder(path, token);
  WatchEventContext context{&call.app().shell(), path, artwork_only, recursive};
  const auto mode = recursive ? platform::WatchMode::Recursive : platform::WatchMode::Flat;
  auto start = [&] {
    return state.start_directory_watch(path, token, std::move(replaced), std::move(context), mode);
  };
  std::optional<Result<void>> started;
  std::string task_failure;
  try {
    started = co_await call.app().runtime().blocking(start);
  } catch (const std::exception& error) {
    task_failure = error.what();
  }
  if (!started) throw CommandError("Watcher task failed: " + task_failure);
  if (!*started) throw CommandError(started->error().text());
  call.reply_null();
}

core::Task<void> handle_unwatch_directory(core::Call call) {
  const std::string path = call.path_arg("path");
  const auto token = call.arg<std::uint64_t>("token");
  auto watcher = call.state<WatcherState>().remove_watch_for_token(path, token);
  if (!watcher) {
    call.reply_null();
    co_return;
  }
  auto stop = [&] { stop_directory_watcher(std::move(watcher), path); };
  co_await run_cleanup_task(call.app().runtime(), stop);
  call.reply_null();
}

core::Task<void> handle_unwatch_all(core::Call call) {
  auto running = call.state<WatcherState>().take_all();
  auto stop = [&] {
    for (auto& [path, watcher] : running) stop_directory_watcher(std::move(watcher), path);
  };
  co_await run_cleanup_task(call.app().runtime(), stop);
  call.reply_null();
}

core::Task<void> handle_get_watched_paths(core::Call call) {
  call.reply(call.state<WatcherState>().watched_paths());
  co_return;
}

}  // namespace tx::fs
