/*
 * Counts the items and bytes under each selected path without recursion. SourceWalk lists a whole
 * folder, stacks the names of its subfolders in a Level, then opens them one by one relative to
 * the open folder; finished levels are dropped on the way back up. The stack, the path text and
 * the open handle must describe the same folder whenever a subfolder is opened.
 * count_delete_selection runs one walk per source and adds up the results, and
 * enumerate_delete_tree puts throttled progress events around it.
 */
#include "fileops/delete_count.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include "fileops/delete_preparation.h"
#include "fileops/folder_walk.h"
#include "operations/operation_events.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"

namespace tx::fileops {
namespace {

constexpr unsigned kStatMask = STATX_TYPE | STATX_SIZE | STATX_INO;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kItemOverflow = "Delete item count overflowed during preparation";
constexpr std::string_view kByteOverflow = "Delete byte count overflowed during preparation";

// The form must hold two placeholders, the path and then the system's error text. It is chosen at
// run time, so fmt checks it only when the text is built.
std::unexpected<Error> fail_with(int code, const std::string& path, std::string_view form) {
  return fail(Error::from_errno(code, path)
                  .with_fixed_text(fmt::format(fmt::runtime(form), path,
                                               platform::os_error_text(code))));
}
std::unexpected<Error> cannot_prepare(int code, const std::string& path) {
  return fail_with(code, path, "Could not prepare delete for {}: {}");
}
std::unexpected<Error> cannot_inspect(int code, const std::string& path) {
  return fail_with(code, path, "Could not inspect {} before delete: {}");
}
std::unexpected<Error> cannot_enumerate(int code, const std::string& path) {
  return fail_with(code, path, "Could not enumerate {} before delete: {}");
}

std::string child_of_folder(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Compares with the room left, because a + b itself would wrap around before it could be checked.
std::uint64_t sum_capped(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Whether the walk goes into an item: a folder that is not the root of a
// mount. The kernel says so directly; older kernels only let us see a
// change of device from the parent.
bool is_entered(const struct statx& info, const std::function<std::optional<WalkDevice>()>& parent) {
  if (!S_ISDIR(info.stx_mode)) return false;
  // No value means the kernel did not say, and only then is the parent's device needed; it is
  // passed as a function so that its lookup can be left out.
  if (const std::optional<bool> mount_root = reported_mount_root(info)) return !*mount_root;
  const std::optional<WalkDevice> parent_device = parent();
  return !parent_device || *parent_device == device_of(info);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".".
std::string parent_path_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Counts one source. One folder is open at a time; `levels` holds, per
// folder on the current branch, the subfolders still to visit.
class SourceWalk {
 public:
  SourceWalk(const operations::OperationControl& control, const DeleteCountReport& report,
             DeleteSourceCount before, PermanentDeleteList* list)
      : control_(control), report_(report), before_(before), list_(list) {}

  // Walks depth first with an explicit stack. Each round either leaves finished levels or takes
  // the last waiting subfolder of the top level and enters it, which counts its contents and
  // pushes a new level. The walk ends when the stack is empty; a source that is not entered
  // returns before the stack is used.
  Result<DeleteSourceCount> count(const std::string& source) {
    if (cancelled()) return fail(preparation_cancelled());
    struct statx info {};
    if (::statx(AT_FDCWD, source.c_str(), AT_SYMLINK_NOFOLLOW, kStatMask, &info) != 0)
      return cannot_prepare(errno, source);
    count_ = {0, 1};
    const auto parent_device = [&]() -> std::optional<WalkDevice> {
      struct statx parent {};
      // Links are followed here, unlike for the source, since a parent reached through a link must
      // give the device of the real folder.
      if (::statx(AT_FDCWD, parent_path_of(source).c_str(), 0, STATX_TYPE, &parent) != 0)
        return std::nullopt;
      return device_of(parent);
    };
    const bool entered = is_entered(info, parent_device);
    // The source becomes entry 0 of the list, with depth 0. It has to be there before enter()
    // runs, because list_current() reads its depth to work out that of its children.
    record(kNoFolder, source, 0, info, entered);
    if (!entered) {
      if (!S_ISDIR(info.stx_mode)) count_.bytes = info.stx_size;
      report(source);
      return count_;
    }
    platform::FileHandle folder(::open(source.c_str(), kWalkFolderFlags));
    if (!folder.valid()) return cannot_inspect(errno, source);
    report(source);
    source_ = source;
    path_ = source;
    TX_TRY(enter(std::move(folder), {}, 0));
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.subfolders.empty()) {
        TX_TRY(leave());
        continue;
      }
      // Name and index are taken out before enter() pushes a level, which may move the stack's
      // storage and leave `top` dangling.
      std::string name = std::move(top.subfolders.back());
      top.subfolders.pop_back();
      std::size_t item = 0;
      if (list_ != nullptr) {
        item = top.subfolder_items.back();
        top.subfolder_items.pop_back();
      }
      append_component(name);
      // Opening by name from the current folder keeps the path the kernel resolves to one
      // component, however deep the tree is.
      platform::FileHandle child(::openat(current_.get(), name.c_str(), kWalkFolderFlags));
      if (!child.valid()) return cannot_inspect(errno, path_);
      TX_TRY(enter(std::move(child), std::move(name), item));
    }
    return count_;
  }

 private:
  struct Level {
    std::vector<std::string> subfolders;
    FolderIdentity identity;
    std::string name;  // the component it was entered by; empty for the source
    std::size_t path_size = 0;
    std::size_t item = 0;  // its place in the deletion list, when one is made
    std::vector<std::size_t> subfolder_items;  // alongside `subfolders`, when a list is made
  };

  bool cancelled() const { return control_.cancelled().load(); }

  void report(std::string_view path) {
    if (report_)
      report_(path, {sum_capped(before_.bytes, count_.bytes),
                     sum_capped(before_.items, count_.items)});
  }

  // Makes `folder` the current one and counts what it holds.
  Result<void> enter(platform::FileHandle folder, std::string name, std::size_t item) {
    // Kept with the level so that a folder reached again later can be compared with the one that
    // was listed.
    const std::optional<FolderIdentity> identity = folder_identity_of(folder.get());
    if (!identity) return cannot_inspect(errno, path_);
    current_ = std::move(folder);
    levels_.push_back({{}, *identity, std::move(name), path_.size(), item, {}});
    return list_current();
  }

  // The item as a delete for good lists it: a folder it goes into is a
  // folder, one it does not (a mount point) is removed as a link is.
  void record(std::size_t folder, std::string_view name, std::uint32_t depth,
              const struct statx& info, bool entered) {
    if (list_ == nullptr) return;
    const bool is_reparse = S_ISLNK(info.stx_mode) || (S_ISDIR(info.stx_mode) && !entered);
    list_->push_back(listed_item(folder, std::string(name), depth, info, {entered, is_reparse}));
  }

  // The path grows and shrinks in place: copying it per item would cost the
  // depth of the tree for every item.
  void append_component(std::string_view name) {
    if (path_.empty() || path_.back() != '/') path_.push_back('/');
    path_.append(name);
  }

  // Counts the entries of the current folder and sets its subfolders aside for count() to enter
  // later. No level is pushed meanwhile, so the reference to the top level stays valid.
  Result<void> list_current() {
    Level& level = levels_.back();
    const int fd = current_.get();
    struct statx self {};
    // Asked once for the whole folder, since its entries all have this folder as their parent.
    const std::optional<WalkDevice> own_device =
        ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &self) == 0 ? std::optional(device_of(self))
                                                               : std::nullopt;
    const auto parent_device = [&] { return own_device; };
    const auto visit = [&](const char* entry) -> Result<void> {
      const std::string_view name(entry);
      if (cancelled()) return fail(preparation_cancelled());
      const std::size_t folder_length = path_.size();
      append_component(name);
      struct statx info {};
      if (::statx(fd, entry, AT_SYMLINK_NOFOLLOW, kStatMask, &info) != 0)
        return cannot_prepare(errno, path_);
      // The metadata read can take long on a slow file system, so a cancel that came meanwhile is
      // honoured before the item is counted.
      if (cancelled()) return fail(preparation_cancelled());
      if (count_.items == kMax) return fail_text(ErrorKind::TooLarge, std::string(kItemOverflow));
      ++count_.items;
      const bool entered = is_entered(info, parent_device);
      if (list_ != nullptr) {
        // The list's size is the index the next entry will get, so it must be read before record()
        // appends that entry.
        if (entered) level.subfolder_items.push_back(list_->size());
        record(level.item, name, (*list_)[level.item].depth + 1, info, entered);
      }
      if (entered) {
        level.subfolders.emplace_back(name);
      } else if (!S_ISDIR(info.stx_mode)) {
        // Checked before adding, so the exact count fails on overflow, whereas the figures sent to
        // the report are only capped.
        if (info.stx_size > kMax - count_.bytes)
          return fail_text(ErrorKind::TooLarge, std::string(kByteOverflow));
        count_.bytes += info.stx_size;
      }
      // Reported before the name is cut off again, as the callback gets a view of this very text.
      report(path_);
      path_.resize(folder_length);
      return {};
    };
    return read_folder_entries(fd, buffer_, visit,
                               [&](int code) { return cannot_enumerate(code, path_); });
  }

  // Drops the finished folders and reopens the nearest one with subfolders
  // still to visit, climbing one ".." at a time so no path grows with depth.
  Result<void> leave() {
    if (leave_finished_levels(levels_, current_, path_) == LeftLevels::Lost) return reopen();
    return {};
  }


  // A folder on the branch was moved while the walk was below it: open the
  // current level again from the source, one component at a time.
  Result<void> reopen() {
    platform::FileHandle folder(::open(source_.c_str(), kWalkFolderFlags));
    std::string path = source_;
    if (!folder.valid()) return cannot_inspect(errno, path);
    // Level 0 is the source, already opened above, so the names start at level 1. The path is
    // built only for error texts.
    for (std::size_t index = 1; index < levels_.size(); ++index) {
      path = child_of_folder(path, levels_[index].name);
      platform::FileHandle next(::openat(folder.get(), levels_[index].name.c_str(), kWalkFolderFlags));
      if (!next.valid()) return cannot_inspect(errno, path);
      folder = std::move(next);
    }
    // Another folder may now have the same path; its contents were not the ones listed, so the
    // walk ends as if the folder were gone.
    if (folder_identity_of(folder.get()) != levels_.back().identity) return cannot_inspect(ENOENT, path);
    current_ = std::move(folder);
    return {};
  }

  const operations::OperationControl& control_;
  const DeleteCountReport& report_;
  DeleteSourceCount before_;
  DeleteSourceCount count_;
  std::string source_;
  std::string path_;  // of the current folder
  platform::FileHandle current_;
  std::vector<Level> levels_;
  std::unique_ptr<char[]> buffer_;
  PermanentDeleteList* list_;
};

}  // namespace


Result<DeleteTally> count_delete_selection(std::span<const std::string> sources,
                                           const operations::OperationControl& control,
                                           const DeleteCountReport& report,
                                           std::vector<PermanentDeleteList>* lists) {
  DeleteTally tally;
  tally.sources.reserve(sources.size());
  if (lists != nullptr) {
    lists->clear();
    lists->reserve(sources.size());
  }
  for (const std::string& source : sources) {
    if (control.cancelled().load()) return fail(preparation_cancelled());
    // The pointer is used only while this source is walked, before the next emplace_back could
    // move the lists. After a failure the lists hold whatever was walked so far.
    PermanentDeleteList* list = lists != nullptr ? &lists->emplace_back() : nullptr;
    SourceWalk walk(control, report, {tally.bytes_total, tally.items_total}, list);
    const DeleteSourceCount counted = TX_TRY(walk.count(source));
    if (counted.bytes > kMax - tally.bytes_total)
      return fail_text(ErrorKind::TooLarge, std::string(kByteOverflow));
    if (counted.items > kMax - tally.items_total)
      return fail_text(ErrorKind::TooLarge, std::string(kItemOverflow));
    tally.bytes_total += counted.bytes;
    tally.items_total += counted.items;
    tally.sources.push_back(counted);
  }
  return tally;
}

Result<DeleteTally> enumerate_delete_tree(core::App& app, std::span<const std::string> sources,
                                          std::string_view op_id,
                                          const operations::OperationControl& control,
                                          const operations::Clock& clock,
                                          std::vector<PermanentDeleteList>* lists) {
  using namespace std::chrono_literals;
  // Set a second back so the first item is reported at once.
  Clock::time_point last_report = clock.read() - Clock::duration(1s);
  const DeleteCountReport report = [&](std::string_view path, DeleteSourceCount counted) {
    const Clock::time_point now = clock.read();
    // After a report at 0 ms, items at 40 and 90 ms pass silently and one at 100 ms is reported.
    if (now - last_report < Clock::duration(100ms)) return;
    operations::emit_operation_progress_with_mode(
        app, op_id, "delete", operations::OperationPhase::Preparing, path,
        {.files_total = std::max<std::uint64_t>(counted.items, 1), .bytes_total = counted.bytes});
    last_report = now;
  };
  DeleteTally tally = TX_TRY(count_delete_selection(sources, control, report, lists));
  // An empty selection ends up here with 0 items and is given a total of 1; its source list stays
  // empty.
  tally.items_total = std::max<std::uint64_t>(tally.items_total, 1);
  operations::emit_operation_progress_with_mode(
      app, op_id, "delete", operations::OperationPhase::Preparing, "Preparing...",
      {.files_total = tally.items_total, .bytes_total = tally.bytes_total});
  return tally;
}

}  // namespace tx::fileops
