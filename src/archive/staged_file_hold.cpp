#include "archive/staged_file_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/stale_files.h"

namespace tx::archive {

Result<StagedFileHold> StagedFileHold::take(int folder_fd, std::string name, int created_fd) {
  platform::FileHandle folder(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!folder.valid()) return fail_errno(errno, name);
  platform::FileHandle file(::fcntl(created_fd, F_DUPFD_CLOEXEC, 0));
  if (!file.valid()) return fail_errno(errno, name);
  // The names carry this process's pid and a counter of its own, so no live
  // writer holds the file: a refusal here could only be a file system
  // without locks, where the file is written unheld all the same.
  (void)::flock(file.get(), LOCK_EX | LOCK_NB);
  return StagedFileHold(std::move(folder), std::move(name), std::move(file));
}

Result<StagedFileHold> StagedFileHold::take(const std::filesystem::path& staged, int created_fd) {
  const std::filesystem::path parent = staged.parent_path().empty() ? std::filesystem::path(".") : staged.parent_path();
  const platform::FileHandle folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail_errno(errno, parent.string());
  return take(folder.get(), staged.filename().string(), created_fd);
}

StagedFileHold& StagedFileHold::operator=(StagedFileHold&& other) noexcept {
  if (this != &other) {
    remove_unpublished();
    folder_ = std::move(other.folder_);
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
  }
  return *this;
}

void StagedFileHold::remove_unpublished() {
  if (file_.valid() && folder_.valid()) platform::remove_if_same_file(folder_.get(), name_.c_str(), file_.get());
  file_.reset();
  folder_.reset();
}

}  // namespace tx::archive

namespace tx::archive {

void StagedFileHold::leave_in_place() {
  file_.reset();
  folder_.reset();
}

}  // namespace tx::archive
