// The folder watches the panels asked for: at most one running watcher per
// watched path, kept with the token of the request that owns it.
//
// The path is the key exactly as the page sent it: two spellings of one
// folder ("/data" and "/data/") are two watches. The table lock is held only
// for a table operation, never while a watcher is created, started, stopped
// or released; those run on the blocking pool. Tokens settle races between
// requests for one key: a start installs its watcher only into an entry that
// still carries its token and has none yet, and an unwatch removes an entry
// only with its token, so a slow start never overwrites a newer request and
// a stale unwatch never ends a newer watch.
//
// The lock is a std::mutex: a holder that fails cannot leave it unusable, so
// the "poisoned lock" answer of the commands has no way to arise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fs/watch_events.h"
#include "platform/directory_watcher.h"

namespace tx::fs {

using WatcherFactory =
    std::function<Result<std::unique_ptr<platform::DirectoryWatcher>>(platform::WatchHandler)>;

// Asks the watcher to stop watching the path (the outcome does not matter),
// then releases it, which ends its notifications and its thread.
void stop_directory_watcher(std::unique_ptr<platform::DirectoryWatcher> watcher, const std::string& path);

class WatcherState {
 public:
  // Tests pass a factory that wraps the real one to observe or delay it.
  explicit WatcherState(WatcherFactory factory = platform::create_directory_watcher);

  // Puts a placeholder with this token under the key, replacing any entry
  // whatever its token; answers the replaced entry's watcher, if it had one.
  std::unique_ptr<platform::DirectoryWatcher> insert_placeholder(const std::string& key, std::uint64_t token);

  // On the blocking pool: stops the replaced watcher, then creates and starts
  // a new one and installs it if the placeholder of this token is still
  // there (otherwise stops it again; still a success). A failure removes this
  // request's placeholder and answers "Failed to create watcher: {}" or
  // "Failed to watch directory: {}".
  Result<void> start_directory_watch(const std::string& key, std::uint64_t token,
                                     std::unique_ptr<platform::DirectoryWatcher> replaced,
                                     WatchEventContext context, platform::WatchMode mode);

  // With the token of the entry under the key: removes it and answers its
  // watcher (none for a placeholder); otherwise changes nothing.
  std::unique_ptr<platform::DirectoryWatcher> remove_watch_for_token(const std::string& key,
                                                                     std::uint64_t token);

  // Empties the table; answers the running watchers with their keys.
  std::vector<std::pair<std::string, std::unique_ptr<platform::DirectoryWatcher>>> take_all();

  // The keys whose watcher is running, in no particular order.
  std::vector<std::string> watched_paths() const;

 private:
  struct WatchEntry {
    std::unique_ptr<platform::DirectoryWatcher> watcher;  // none while its start runs
    std::uint64_t token = 0;
  };
  // Removes the placeholder of a failed start when it is still this one's.
  void remove_placeholder(const std::string& key, std::uint64_t token);

  WatcherFactory factory_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, WatchEntry> table_;
};

}  // namespace tx::fs
