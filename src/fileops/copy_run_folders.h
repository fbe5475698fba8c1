// The destination folders a copy run stands in, from the selected folder
// down to the one it fills now. Only the deepest is held open, on both
// sides: a folder inside it is made, checked and entered by its name
// relative to that handle, and the run climbs back out through "..", so a
// chain of folders deeper than the system's path limit is copied in memory
// that grows with its depth alone. A folder the run cannot reach that way
// (a selected folder, or one below a folder it could not open) is reached by
// its path.
//
// Folders made here stay private to the user while they fill and take the
// source's permission bits when the run leaves them, at their end entry or
// when the run ends before it, so a read-only source folder can still be
// filled.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileops/copy_plan.h"
#include "fileops/folder_walk.h"
#include "platform/file_handle.h"

namespace tx::fileops {

class RunFolders {
 public:
  RunFolders() = default;
  RunFolders(const RunFolders&) = delete;
  RunFolders& operator=(const RunFolders&) = delete;
  ~RunFolders() {
    while (!levels_.empty()) leave();
  }

  // The change text when the folder entry's source is not as planned.
  std::optional<std::string> source_change(const CopyPlanEntry& entry) const;
  // Whether the entry's destination is taken by something not a folder.
  bool exists_as_non_folder(const CopyPlanEntry& entry) const;
  // Makes the entry's folder (its missing parents too when reached by path),
  // or takes the folder already there, and stands in it; the error of the
  // step that failed, naming the destination.
  Result<void> enter(const CopyPlanEntry& entry);
  // Back out of the deepest folder.
  void leave();

 private:
  struct Level {
    std::optional<FolderIdentity> destination;
    std::optional<FolderIdentity> source;
    std::optional<mode_t> mode_at_end;
    std::size_t destination_size = 0;
    std::size_t source_size = 0;
  };

  // The entry's name inside the deepest folder, when it lies there on both
  // sides and that folder is held.
  std::optional<std::string> name_inside(const CopyPlanEntry& entry) const;

  std::vector<Level> levels_;
  platform::FileHandle destination_;  // the deepest level's folders, when held
  platform::FileHandle source_;
  std::string destination_path_;  // the deepest level's paths
  std::string source_path_;
};

}  // namespace tx::fileops
