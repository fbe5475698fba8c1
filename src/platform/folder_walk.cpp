/*
 * Walks a folder tree depth first over a vector of frames, where depth_ marks the innermost one.
 * After a successful start the caller takes items with next, goes down with enter, and calls leave
 * once next returns none; these index frames_[depth_ - 1], so depth must not be 0. Going deep,
 * enter drains and closes the parent, and leave opens it again through the child. branch_ follows
 * the current branch, while walked_ only grows until the next start. TrackedFolderWalk drives the
 * same cycle, does the leaving itself and keeps the path text in step.
 */
#include "platform/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <span>

namespace tx::platform {
namespace {
constexpr std::size_t kReadStep = 64 * 1024;
}  // namespace

// Frames keep only the bytes a step returned, not a whole step's buffer: a
// deep branch holds thousands of frames.
std::size_t FolderWalk::append_records(int fd, std::string& records, int& error) {
  // One buffer serves the frames of all levels; it can stay uninitialised because only the got
  // bytes are copied out.
  if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(kReadStep);
  std::size_t got = 0;
  error = fs_.read_directory(fd, std::span<char>(scratch_.get(), kReadStep), got);
  if (error != 0 || got == 0) return 0;
  records.append(scratch_.get(), got);
  return got;
}

Result<bool> walk_root_is_folder(const ItemFileSystem& fs, std::string_view path) {
  const auto missing = [path](int code) {
    return fail(Error::from_errno(code, std::string(path))
                    .with_fixed_text(fmt::format("Path does not exist: {}", path)));
  };
  if (path.find('\0') != std::string_view::npos) return missing(EINVAL);
  struct statx info {};
  if (const int error = fs.stat_at(AT_FDCWD, std::string(path).c_str(), /*follow_links=*/true, info))
    return missing(error);
  return S_ISDIR(info.stx_mode);
}

std::optional<FolderIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return FolderIdentity{info.st_dev, info.st_ino};
}

FolderWalk::FolderWalk(const ItemFileSystem& fs, bool follow_links, bool each_folder_once)
    : fs_(fs), follow_links_(follow_links), each_folder_once_(each_folder_once) {}

bool FolderWalk::start(const std::string& path) {
  FileHandle folder;
  if (fs_.open_directory(AT_FDCWD, path.c_str(), folder) != 0) return false;
  return start(std::move(folder));
}

bool FolderWalk::start(FileHandle folder) {
  while (depth_ > 0) leave();
  branch_.clear();
  walked_.clear();
  const auto identity = identity_of(folder.get());
  // The previous walk is already undone here, so a failure leaves depth() at 0.
  if (!identity) return false;
  push(std::move(folder), *identity, {});
  return true;
}

void FolderWalk::push(FileHandle folder, const FolderIdentity& identity,
                      std::string_view name) {
  // Popped frames stay in the vector, so it grows only at a new greatest depth. That growth may
  // move every frame and invalidates references to them.
  if (frames_.size() == depth_) frames_.emplace_back();
  Frame& frame = frames_[depth_];
  frame.fd = std::move(folder);
  frame.identity = identity;
  frame.name.assign(name);
  frame.records.clear();
  frame.cursor = 0;
  frame.exhausted = false;
  frame.error = 0;
  branch_.insert(identity);
  if (each_folder_once_) walked_.insert(identity);
  ++depth_;
}

bool FolderWalk::on_branch(const FolderIdentity& identity) const { return branch_.contains(identity); }

bool FolderWalk::claim(const FolderIdentity& identity) {
  // A folder on the branch is refused in both modes; otherwise insert().second is false for a
  // folder walked before.
  if (on_branch(identity)) return false;
  return !each_folder_once_ || walked_.insert(identity).second;
}

std::optional<FolderWalk::Item> FolderWalk::next() {
  Frame& frame = frames_[depth_ - 1];
  for (;;) {
    // A fresh frame has cursor 0 and no records, so the first call reads at once.
    if (frame.cursor >= frame.records.size()) {
      if (frame.exhausted || !read_more(frame)) return std::nullopt;
      continue;
    }
    const auto* record = reinterpret_cast<const struct dirent64*>(frame.records.data() + frame.cursor);
    // Records vary in length, so the cursor advances by the record's own size, and before the dot
    // names are skipped.
    frame.cursor += record->d_reclen;
    const std::string_view name(record->d_name);
    if (name == "." || name == "..") continue;
    return Item{record->d_name, name, record->d_type};
  }
}

bool FolderWalk::read_more(Frame& frame) {
  frame.records.clear();
  frame.cursor = 0;
  if (!frame.fd.valid() || append_records(frame.fd.get(), frame.records, frame.error) == 0) {
    // Set for a failed step as well as for the end; frame.error tells them apart.
    frame.exhausted = true;
    return false;
  }
  return true;
}

void FolderWalk::read_all_remaining(Frame& frame) {
  // Drops the records already handed out: with 200 bytes and the cursor at 120, the last 80 remain
  // and new ones follow them.
  frame.records.erase(0, frame.cursor);
  frame.cursor = 0;
  while (!frame.exhausted) {
    if (append_records(frame.fd.get(), frame.records, frame.error) == 0) frame.exhausted = true;
  }
}

FolderWalk::Entry FolderWalk::enter(const char* name) {
  // Kept as an index, because push may move the frames.
  const std::size_t parent = depth_ - 1;
  FileHandle child;
  enter_error_ = fs_.open_subfolder(frames_[parent].fd.get(), name, follow_links_, child);
  if (enter_error_ != 0) return Entry::Unreadable;
  const auto identity = identity_of(child.get());
  if (!identity) {
    enter_error_ = ENOTDIR;
    return Entry::Unreadable;
  }
  if (on_branch(*identity)) return Entry::AlreadyOnBranch;
  if (each_folder_once_ && walked_.contains(*identity)) return Entry::AlreadyWalked;
  // `name` points into the parent's records, which the read below may move.
  const std::string component(name);
  // Indexes 0 to 15 stay open. Entering from index 16 reads the rest of that folder and closes it,
  // which must wait until the child has been opened relative to it.
  if (parent >= kFoldersKeptOpen) {
    read_all_remaining(frames_[parent]);
    frames_[parent].fd.reset();
  }
  push(std::move(child), *identity, component);
  return Entry::Entered;
}

void FolderWalk::leave() {
  const std::size_t index = depth_ - 1;
  Frame& child = frames_[index];
  // The identity stays in walked_, so only a walk with each_folder_once_ refuses to enter this
  // folder again by another way.
  branch_.erase(child.identity);
  if (index > 0 && !frames_[index - 1].fd.valid() && !reopen(index - 1, child)) {
    // The parent moved or vanished while the walk was below it: its
    // remaining items are skipped like any other unreadable part.
    Frame& parent = frames_[index - 1];
    parent.records.clear();
    parent.cursor = 0;
    parent.exhausted = true;
  }
  // Closed only now, since reopen looks up ".." through this descriptor.
  child.fd.reset();
  child.records.clear();
  child.cursor = 0;
  --depth_;
}

bool FolderWalk::reopen(std::size_t index, const Frame& child) {
  Frame& frame = frames_[index];
  FileHandle folder;
  if (child.fd.valid() && fs_.open_subfolder(child.fd.get(), "..", true, folder) == 0 &&
      identity_of(folder.get()) == frame.identity) {
    // The new descriptor starts at the beginning of the folder, but exhausted is still set from
    // the draining, so its names are not listed twice. It serves to open and inspect the remaining
    // items.
    frame.fd = std::move(folder);
    return true;
  }
  // Entered through a link, or moved: open it again from the nearest
  // ancestor that is still open, one component at a time, so no path
  // grows past the system's limit.
  std::size_t anchor = index;
  // With index 20, frames 16 to 20 are closed, so this stops at 15 and the loop below opens 16 to
  // 20 again by name.
  while (anchor > 0 && !frames_[--anchor].fd.valid()) {
  }
  int at = frames_[anchor].fd.get();
  for (std::size_t step = anchor + 1; step <= index; ++step) {
    FileHandle next;
    if (fs_.open_subfolder(at, frames_[step].name.c_str(), follow_links_, next) != 0) return false;
    // The assignment closes the previous step's folder, which was needed until next had been
    // opened from it.
    folder = std::move(next);
    at = folder.get();
  }
  // The names may lead to a different folder by now, and the remaining records would not belong to
  // it.
  if (identity_of(folder.get()) != frame.identity) return false;
  frame.fd = std::move(folder);
  return true;
}

bool TrackedFolderWalk::start(const std::string& path, std::string base) {
  if (!walk_.start(path)) return false;
  // No separator is added after the base: "/a/" and an item "b" give "/a/b/".
  path_ = std::move(base);
  path_starts_.clear();
  ++serial_;
  return true;
}

std::optional<FolderWalk::Item> TrackedFolderWalk::next() {
  while (walk_.depth() > 0) {
    if (auto item = walk_.next()) return item;
    walk_.leave();
    ++serial_;
    // The root has no entry here, so leaving it keeps the base in path_. Leaving "/a/b/" cuts back
    // to length 3, "/a/".
    if (!path_starts_.empty()) {
      path_.resize(path_starts_.back());
      path_starts_.pop_back();
    }
  }
  return std::nullopt;
}

FolderWalk::Entry TrackedFolderWalk::enter(const FolderWalk::Item& item) {
  const std::size_t start = path_.size();
  // Appended before entering, because the item points into records that enter may move; a refused
  // entry is cut off again below.
  path_.append(item.name_view).push_back('/');
  const FolderWalk::Entry entry = walk_.enter(item.name);
  if (entry == FolderWalk::Entry::Entered) {
    path_starts_.push_back(start);
    ++serial_;
  } else {
    path_.resize(start);
  }
  return entry;
}

}  // namespace tx::platform
