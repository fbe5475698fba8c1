// The directory watcher on inotify.
//
// Every watcher subscribes to the process's one inotify instance
// (shared_inotify.h), which reads the events and hands each watcher those of
// its own watches.
//
// A flat watch is one inotify watch on the folder. A recursive watch adds
// one watch per folder below it, found by a walk when the watch starts and
// added as folders appear (created or moved in); a folder that appears is
// walked at once and everything already in it is reported as created, since
// its own watch was not there to see those items arrive.
//
// inotify reports a move as two events, IN_MOVED_FROM and IN_MOVED_TO, that
// share a cookie and are queued together by the rename. A move inside the
// watched tree becomes two notifications of one path each: the old name,
// then the new name. An IN_MOVED_FROM whose partner does not follow (the
// item left the tree) is a removal; an IN_MOVED_TO without one (the item
// came in from outside) is a creation.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include "platform/directory_watcher.h"
#include "platform/shared_inotify.h"

namespace tx::platform {
namespace {

constexpr std::uint32_t kChangeEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO;

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += name;
  return path;
}

bool is_same_or_below(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

FolderChange change_of(ChangeKind kind, std::string path,
                       ModifiedKind modified = ModifiedKind::Unspecified,
                       NameChangeMode mode = NameChangeMode::Unspecified) {
  FolderChange change;
  change.kind = kind;
  change.modified = modified;
  change.name_mode = mode;
  change.paths.push_back(std::move(path));
  return change;
}

bool is_real_directory(int folder_fd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat info {};
  return ::fstatat(folder_fd, entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

class InotifyWatcher final : public DirectoryWatcher, private InotifySubscriber {
 public:
  explicit InotifyWatcher(WatchHandler handler) : handler_(std::move(handler)) {}

  // The subscription ends first: once it has, no delivery is under way and
  // none follows, so the rest can go.
  ~InotifyWatcher() override { subscription_.end(); }

  Result<void> subscribe() {
    subscription_ = TX_TRY(subscribe_to_inotify(*this));
    return {};
  }

  Result<void> watch(const std::string& path, WatchMode mode) override {
    std::lock_guard lock(mutex_);
    const int wd = TX_TRY(subscription_.add_watch(path, kChangeEvents | IN_ONLYDIR));
    const bool recursive = mode == WatchMode::Recursive;
    folders_.insert_or_assign(wd, Folder{path, path, recursive});
    if (recursive) watch_tree(path, path, /*watch_top=*/false, nullptr);
    return {};
  }

  Result<void> unwatch(const std::string& path) override {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (it->second.root == path) {
        subscription_.remove_watch(it->first);
        it = folders_.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (pending_move_ && pending_move_->root == path) pending_move_.reset();
    if (!found) return fail_text(ErrorKind::NotFound, "the path is not watched");
    return {};
  }

 private:
  struct Folder {
    std::string path;  // as notifications report it
    std::string root;  // the path given to watch()
    bool recursive = false;
  };
  struct PendingMove {
    std::uint32_t cookie = 0;
    std::string path;
    std::string root;
    bool is_dir = false;
    bool recursive = false;
  };
  using Batch = std::vector<WatchNotification>;

  // On the shared reader thread. Notifications are collected under the
  // lock and handed to the handler after it is released, so watch() and
  // unwatch() never wait for the handler.
  bool receive(std::span<const inotify_event* const> events) override {
    Batch batch;
    bool move_waiting = false;
    {
      std::lock_guard lock(mutex_);
      for (const inotify_event* event : events) process(*event, batch);
      move_waiting = pending_move_.has_value();
    }
    notify(batch);
    return move_waiting;
  }

  void settle_move() override {
    Batch batch;
    {
      std::lock_guard lock(mutex_);
      flush_pending_move(batch);
    }
    notify(batch);
  }

  void notify(const Batch& batch) {
    for (const auto& notification : batch) {
      try {
        handler_(notification);
      } catch (...) {
        // A handler's failure must not end the watch of every later change.
      }
    }
  }

  // With the lock held.
  void process(const inotify_event& event, Batch& out) {
    // Anything but the partner of a pending move settles that move first: a
    // folder that left the tree must lose its watches before one of them
    // reports a change out there.
    const bool completes_move =
        pending_move_ && (event.mask & IN_MOVED_TO) != 0 && event.cookie == pending_move_->cookie;
    if (pending_move_ && !completes_move) flush_pending_move(out);
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      out.push_back(fail_text(ErrorKind::TooLarge, "the change queue overflowed; changes were lost"));
      return;
    }
    const auto found = folders_.find(event.wd);
    if (found == folders_.end()) return;  // a watch this watcher already dropped
    if ((event.mask & IN_IGNORED) != 0) {
      folders_.erase(found);
      return;
    }
    // Events without a name concern the watched folder itself, which its
    // parent's watch (or nobody, for the root) reports.
    if (event.len == 0 || event.name[0] == '\0') return;
    const Folder folder = found->second;
    std::string path = join_path(folder.path, event.name);
    const bool is_dir = (event.mask & IN_ISDIR) != 0;

    if ((event.mask & IN_CREATE) != 0) {
      out.push_back(change_of(ChangeKind::Created, path));
      if (is_dir && folder.recursive) watch_tree(path, folder.root, true, &out);
    } else if ((event.mask & IN_DELETE) != 0) {
      out.push_back(change_of(ChangeKind::Removed, std::move(path)));
    } else if ((event.mask & IN_MODIFY) != 0) {
      out.push_back(change_of(ChangeKind::Modified, std::move(path), ModifiedKind::Content));
    } else if ((event.mask & IN_ATTRIB) != 0) {
      out.push_back(change_of(ChangeKind::Modified, std::move(path), ModifiedKind::Metadata));
    } else if ((event.mask & IN_MOVED_FROM) != 0) {
      pending_move_ = PendingMove{event.cookie, std::move(path), folder.root, is_dir, folder.recursive};
    } else if ((event.mask & IN_MOVED_TO) != 0 && completes_move) {
      PendingMove from = std::move(*pending_move_);
      pending_move_.reset();
      out.push_back(change_of(ChangeKind::Modified, from.path, ModifiedKind::Name, NameChangeMode::OldName));
      out.push_back(change_of(ChangeKind::Modified, path, ModifiedKind::Name, NameChangeMode::NewName));
      if (is_dir) move_folder_watches(from, path, folder);
    } else if ((event.mask & IN_MOVED_TO) != 0) {
      out.push_back(change_of(ChangeKind::Created, path));
      if (is_dir && folder.recursive) watch_tree(path, folder.root, true, &out);
    }
  }

  // A folder moved inside the tree keeps its watches (inotify follows the
  // inode); only the paths they report change.
  void move_folder_watches(const PendingMove& from, const std::string& to, const Folder& into) {
    if (from.recursive && into.recursive && from.root == into.root) {
      if (rename_watched_folders(from.path, to)) return;
    } else if (from.recursive) {
      drop_watched_folders(from.path);
    }
    if (into.recursive) watch_tree(to, into.root, true, nullptr);
  }

  // With the lock held: the move's partner never came, so the item left the
  // watched tree and its watches go with it.
  void flush_pending_move(Batch& out) {
    if (!pending_move_) return;
    out.push_back(change_of(ChangeKind::Removed, pending_move_->path));
    if (pending_move_->is_dir && pending_move_->recursive) drop_watched_folders(pending_move_->path);
    pending_move_.reset();
  }

  // With the lock held. Watches `top` (unless watch_top is false) and every
  // real folder below it, without following links. The walk keeps its own
  // stack of paths and one open folder at a time, so a tree nested tens of
  // thousands deep costs neither call stack nor descriptors. A folder that
  // cannot be watched (gone, refused, past the user's watch limit) is
  // skipped with what lies below it; `report` receives a creation for every
  // item found.
  void watch_tree(const std::string& top, const std::string& root, bool watch_top, Batch* report) {
    std::vector<std::string> stack{top};
    bool is_top = true;
    while (!stack.empty()) {
      std::string folder = std::move(stack.back());
      stack.pop_back();
      if (!is_top || watch_top) {
        const auto wd = subscription_.add_watch(folder, kChangeEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (!wd) continue;
        // A folder already watched (its creation raced the walk that found
        // it, or a bind mount shows it twice) is not walked again.
        if (!folders_.try_emplace(*wd, Folder{folder, root, true}).second) continue;
      }
      // The watched path itself may be a link to a folder; below it no
      // link is followed.
      const int no_follow = is_top && !watch_top ? 0 : O_NOFOLLOW;
      is_top = false;
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | no_follow | O_CLOEXEC);
      if (fd < 0) continue;
      DIR* listing = ::fdopendir(fd);
      if (listing == nullptr) {
        ::close(fd);
        continue;
      }
      while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        std::string child = join_path(folder, name);
        if (report != nullptr) report->push_back(change_of(ChangeKind::Created, child));
        if (is_real_directory(fd, *entry)) stack.push_back(std::move(child));
      }
      ::closedir(listing);
    }
  }

  bool rename_watched_folders(const std::string& from, const std::string& to) {
    bool found = false;
    for (auto& [wd, folder] : folders_) {
      if (!is_same_or_below(folder.path, from)) continue;
      folder.path = to + folder.path.substr(from.size());
      found = true;
    }
    return found;
  }

  void drop_watched_folders(const std::string& below) {
    for (auto it = folders_.begin(); it != folders_.end();) {
      if (is_same_or_below(it->second.path, below) && it->second.path != it->second.root) {
        subscription_.remove_watch(it->first);
        it = folders_.erase(it);
      } else {
        ++it;
      }
    }
  }

  WatchHandler handler_;
  std::mutex mutex_;  // folders_ and pending_move_
  std::unordered_map<int, Folder> folders_;
  std::optional<PendingMove> pending_move_;
  InotifySubscription subscription_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> create_directory_watcher(WatchHandler handler) {
  auto watcher = std::make_unique<InotifyWatcher>(std::move(handler));
  TX_TRY(watcher->subscribe());
  return watcher;
}

}  // namespace tx::platform
