#include "fileops/copy_run_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fileops/copy_plan_source.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"

namespace tx::fileops {
namespace {

// A destination folder found in place may be reached through a link, as
// the path route would reach it; one made here is opened without following
// one, so only that folder takes the mode at its end.
constexpr int kEnterFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

bool is_folder_at(int folder_fd, const char* name) {
  struct stat existing {};
  return ::fstatat(folder_fd, name, &existing, 0) == 0 && S_ISDIR(existing.st_mode);
}

// mkdir -p of the parents, then the folder itself: true when it was made here.
Result<bool> make_folder_by_path(const std::string& destination) {
  TX_TRY(create_parent_folders(destination));
  if (::mkdir(destination.c_str(), 0700) == 0) return true;
  const int error = errno;
  if (error == EEXIST && is_folder_at(AT_FDCWD, destination.c_str())) return false;
  return fail_errno(error, destination);
}

Result<bool> make_folder_at(int folder_fd, const std::string& name, const std::string& destination) {
  if (::mkdirat(folder_fd, name.c_str(), 0700) == 0) return true;
  const int error = errno;
  if (error == EEXIST && is_folder_at(folder_fd, name.c_str())) return false;
  return fail_errno(error, destination);
}

// Climbs one folder up to `expected`; the handle is dropped when it cannot.
void climb_to(platform::FileHandle& folder, const std::optional<FolderIdentity>& expected) {
  if (folder.valid() && expected && climb_folders(folder, 1, *expected)) return;
  folder.reset();
}

}  // namespace

std::optional<std::string> RunFolders::name_inside(const CopyPlanEntry& entry) const {
  if (levels_.empty() || !destination_.valid()) return std::nullopt;
  const auto name = name_directly_inside(destination_path_, entry.destination);
  if (!name || name_directly_inside(source_path_, entry.source) != name) return std::nullopt;
  return std::string(*name);
}

std::optional<std::string> RunFolders::source_change(const CopyPlanEntry& entry) const {
  const auto name = name_inside(entry);
  if (name && source_.valid()) {
    return revalidate_planned_source_at(entry.snapshot, source_.get(), *name, entry.source);
  }
  return revalidate_planned_source(entry.snapshot, entry.source);
}

bool RunFolders::exists_as_non_folder(const CopyPlanEntry& entry) const {
  struct stat existing {};
  const auto name = name_inside(entry);
  const int found = name ? ::fstatat(destination_.get(), name->c_str(), &existing, 0)
                         : ::stat(entry.destination.c_str(), &existing);
  return found == 0 && !S_ISDIR(existing.st_mode);
}

Result<void> RunFolders::enter(const CopyPlanEntry& entry) {
  const auto name = name_inside(entry);
  bool made = false;
  platform::FileHandle destination;
  platform::FileHandle source;
  if (name) {
    made = TX_TRY(make_folder_at(destination_.get(), *name, entry.destination));
    destination = platform::FileHandle(
        ::openat(destination_.get(), name->c_str(), made ? kWalkFolderFlags : kEnterFlags));
    if (source_.valid()) {
      source = platform::FileHandle(::openat(source_.get(), name->c_str(), kWalkFolderFlags));
    }
  } else {
    made = TX_TRY(make_folder_by_path(entry.destination));
    destination = platform::FileHandle(
        ::open(entry.destination.c_str(), made ? kWalkFolderFlags : kEnterFlags));
    source = platform::FileHandle(::open(entry.source.c_str(), kWalkFolderFlags));
  }
  Level level{.destination = destination.valid() ? folder_identity_of(destination.get()) : std::nullopt,
              .source = source.valid() ? folder_identity_of(source.get()) : std::nullopt,
              .destination_size = entry.destination.size(),
              .source_size = entry.source.size()};
  if (made) {
    // A plan read back from its file keeps no modes: the source's mode now.
    struct stat info {};
    if (entry.snapshot.mode != 0) {
      level.mode_at_end = entry.snapshot.mode;
    } else if (source.valid() ? ::fstat(source.get(), &info) == 0
                              : (::lstat(entry.source.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
      level.mode_at_end = info.st_mode;
    }
  }
  levels_.push_back(level);
  destination_ = std::move(destination);
  source_ = std::move(source);
  destination_path_ = entry.destination;
  source_path_ = entry.source;
  return {};
}

void RunFolders::leave() {
  if (levels_.empty()) return;
  const Level left = levels_.back();
  levels_.pop_back();
  if (left.mode_at_end) {
    // Only the folder made here is changed. A failure leaves the folder
    // private, which loses nothing.
    const platform::FileHandle by_path(
        destination_.valid() ? -1 : ::open(destination_path_.c_str(), kWalkFolderFlags));
    const int folder = destination_.valid() ? destination_.get() : by_path.get();
    if (folder >= 0) ::fchmod(folder, *left.mode_at_end & 07777);
  }
  if (levels_.empty()) {
    destination_.reset();
    source_.reset();
    destination_path_.clear();
    source_path_.clear();
    return;
  }
  destination_path_.resize(levels_.back().destination_size);
  source_path_.resize(levels_.back().source_size);
  climb_to(destination_, levels_.back().destination);
  climb_to(source_, levels_.back().source);
}

}  // namespace tx::fileops
