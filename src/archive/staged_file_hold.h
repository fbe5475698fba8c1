// A staged file held by the writer that made it: an exclusive flock taken on
// the descriptor that created the file and kept until the hold goes, which
// tells a later run (remove_stale_staged_files) that the file is alive. When
// the hold goes it removes the staged name if that still names the held
// file: a published file has left the name by then, so only a file of a
// failed or abandoned write is removed, and never another file that came
// under the name.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::archive {

class StagedFileHold {
 public:
  StagedFileHold() = default;
  // `created_fd` was just opened with O_CREAT as `name` in the folder
  // `folder_fd`; both descriptors are duplicated, the caller keeps its own.
  static Result<StagedFileHold> take(int folder_fd, std::string name, int created_fd);
  // The same, the folder opened from the staged path's parent.
  static Result<StagedFileHold> take(const std::filesystem::path& staged, int created_fd);

  StagedFileHold(StagedFileHold&&) noexcept = default;
  StagedFileHold& operator=(StagedFileHold&& other) noexcept;
  ~StagedFileHold() { remove_unpublished(); }

  // Removes the staged file now if it is still there (a failure path); the
  // lock goes with it.
  void remove_unpublished();
  // Lets the lock go and leaves the file: a caller that goes on with the
  // file by its name owns it now.
  void leave_in_place();

 private:
  StagedFileHold(platform::FileHandle folder, std::string name, platform::FileHandle file)
      : folder_(std::move(folder)), name_(std::move(name)), file_(std::move(file)) {}
  platform::FileHandle folder_;
  std::string name_;
  platform::FileHandle file_;
};

}  // namespace tx::archive
