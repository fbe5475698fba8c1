// Change notifications of watched folders. Every watcher's handler is called
// on the process's one notification thread, once per notification, each
// carrying the changed items' paths (the watched path joined with the item's
// path below it); a handler that blocks holds up every watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tx::platform {

enum class WatchMode : std::uint8_t { Flat, Recursive };

enum class ChangeKind : std::uint8_t { Created, Removed, Modified, Access, Unspecified, Other };
// What a Modified change altered.
enum class ModifiedKind : std::uint8_t { Content, Metadata, Name, Unspecified, Other };
// Which side of a name change a Modified/Name change reports.
enum class NameChangeMode : std::uint8_t { OldName, NewName, BothNames, Unspecified, Other };

struct FolderChange {
  ChangeKind kind = ChangeKind::Unspecified;
  ModifiedKind modified = ModifiedKind::Unspecified;    // Modified only
  NameChangeMode name_mode = NameChangeMode::Unspecified;  // Modified/Name only
  std::vector<std::string> paths;
};

// A change, or an error of the watch itself (events were lost).
using WatchNotification = Result<FolderChange>;
using WatchHandler = std::function<void(const WatchNotification&)>;

class DirectoryWatcher {
 public:
  // Releasing a watcher ends its notifications: once the destructor has
  // returned the handler is never called again. Never destroy a watcher from
  // its own handler; another watcher's handler may.
  virtual ~DirectoryWatcher() = default;
  // Watches a folder (links followed) and, in recursive mode, every folder
  // below it that is not reached through a link.
  virtual Result<void> watch(const std::string& path, WatchMode mode) = 0;
  // Stops watching a path given to watch(); NotFound for any other.
  virtual Result<void> unwatch(const std::string& path) = 0;
};

// The kernel's watcher (inotify); fails when no inotify instance or thread
// can be had.
Result<std::unique_ptr<DirectoryWatcher>> create_directory_watcher(WatchHandler handler);

}  // namespace tx::platform
