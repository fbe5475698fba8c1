/*
 * Keeps a table of folder watches in which a start takes two steps: insert_placeholder claims the
 * key with a token, then start_directory_watch builds the watcher without the lock and moves it
 * into the entry only if that claim still stands. Failed starts and unwatch requests erase an
 * entry under the same token check. Watchers taken out of the table go back to the caller, who is
 * left to stop them outside the lock.
 */
#include "fs/watcher_state.h"

#include <fmt/format.h>

namespace tx::fs {
namespace {

// "{what}: {the watcher's own text}", keeping the failure's kind and code.
Error watcher_failure(std::string_view what, Error error) {
  // Built before the return, because that line moves from the error whose text is read here.
  std::string text = fmt::format("{}: {}", what, error.text());
  return std::move(error).with_fixed_text(std::move(text));
}

}  // namespace

void stop_directory_watcher(std::unique_ptr<platform::DirectoryWatcher> watcher, const std::string& path) {
  // Null is normal here: the key had no earlier watcher, or a start has just moved its own into
  // the table.
  if (!watcher) return;
  [[maybe_unused]] const auto ignored = watcher->unwatch(path);
  watcher.reset();
}

WatcherState::WatcherState(WatcherFactory factory) : factory_(std::move(factory)) {}

std::unique_ptr<platform::DirectoryWatcher> WatcherState::insert_placeholder(const std::string& key,
                                                                             std::uint64_t token) {
  std::lock_guard lock(mutex_);
  WatchEntry& entry = table_[key];
  // Moved out first: the assignment below would otherwise destroy the old watcher here, while the
  // lock is held.
  auto replaced = std::move(entry.watcher);
  entry = WatchEntry{nullptr, token};
  return replaced;
}

Result<void> WatcherState::start_directory_watch(const std::string& key, std::uint64_t token,
                                                 std::unique_ptr<platform::DirectoryWatcher> replaced,
                                                 WatchEventContext context, platform::WatchMode mode) {
  // Before the new watcher exists, so a change made in between is not seen.
  stop_directory_watcher(std::move(replaced), key);

  auto handler = [context = std::move(context)](const platform::WatchNotification& notification) {
    handle_watch_event(context, notification);
  };
  auto created = factory_(std::move(handler));
  if (!created) {
    remove_placeholder(key, token);
    return fail(watcher_failure("Failed to create watcher", std::move(created).error()));
  }
  std::unique_ptr<platform::DirectoryWatcher> watcher = std::move(*created);
  if (auto watching = watcher->watch(key, mode); !watching) {
    watcher.reset();
    remove_placeholder(key, token);
    return fail(watcher_failure("Failed to watch directory", std::move(watching).error()));
  }

  {
    std::lock_guard lock(mutex_);
    const auto found = table_.find(key);
    // If this start has token 5 and a newer request has put 6 in the entry, nothing is moved and
    // `watcher` stays set for the stop below.
    if (found != table_.end() && found->second.token == token && !found->second.watcher) {
      found->second.watcher = std::move(watcher);
    }
  }
  // A newer request or an unwatch came first: this watcher belongs to nobody.
  stop_directory_watcher(std::move(watcher), key);
  return {};
}

void WatcherState::remove_placeholder(const std::string& key, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(key);
  if (found != table_.end() && found->second.token == token && !found->second.watcher) table_.erase(found);
}

std::unique_ptr<platform::DirectoryWatcher> WatcherState::remove_watch_for_token(const std::string& key,
                                                                                 std::uint64_t token) {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(key);
  if (found == table_.end() || found->second.token != token) return nullptr;
  // Null while the start is still running; with its placeholder erased, that start finds no entry
  // and stops its own watcher.
  auto watcher = std::move(found->second.watcher);
  table_.erase(found);
  return watcher;
}

std::vector<std::pair<std::string, std::unique_ptr<platform::DirectoryWatcher>>> WatcherState::take_all() {
  std::unordered_map<std::string, WatchEntry> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the table in one step, so starts still running find no placeholder and stop
    // what they created.
    taken.swap(table_);
  }
  std::vector<std::pair<std::string, std::unique_ptr<platform::DirectoryWatcher>>> running;
  for (auto& [key, entry] : taken) {
    if (entry.watcher) running.emplace_back(key, std::move(entry.watcher));
  }
  return running;
}

std::vector<std::string> WatcherState::watched_paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : table_) {
    if (entry.watcher) keys.push_back(key);
  }
  return keys;
}

}  // namespace tx::fs
