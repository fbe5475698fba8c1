// Writing files taken out of an archive into a destination folder that the
// archive does not control: the folder is opened once, and every folder made
// and every file written below it is reached from that handle without
// passing through a link that leads out of it (a planted "docs -> /etc" in
// the destination cannot redirect a write). A file's data goes to a staged
// name beside its target; the caller publishes it, so the target is replaced
// only by a complete file. Only regular files and folders are ever made, with
// the default modes the umask leaves: nothing stored in the archive (mode,
// times, owner) reaches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>

#include "archive/staged_file_hold.h"
#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::archive {

// How paths below the folder are resolved. The kernel's beneath-resolution
// (openat2 RESOLVE_BENEATH) follows links that stay inside; the component
// walk, used where the kernel lacks it, follows no link at all.
enum class BeneathResolution { Kernel, ComponentWalk };

class DestinationFolder {
 public:
  // Opens `root`, making it and its missing parents first; the root itself
  // is the user's choice and may be reached through links.
  static Result<DestinationFolder> open(std::filesystem::path root);
  static Result<DestinationFolder> open(std::filesystem::path root, BeneathResolution resolution);

  const std::filesystem::path& root() const { return root_; }

  // Makes `folder` (the root or a path below it) and every missing folder on
  // the way. "Unsafe archive entry path: {path below the root}" when the way
  // leads out of the root or `folder` is not below it; the system's error
  // when something other than a folder is in the way.
  Result<void> make_folders(const std::filesystem::path& folder) const;

  // Whether anything (a dangling link too) is at `target`. A missing folder
  // on the way means nothing is there; a way out of the root is refused.
  Result<bool> exists(const std::filesystem::path& target) const;

  // The folder holding `target`, opened below the root (for the staged file
  // and for callers with more to do in it).
  Result<platform::FileHandle> open_parent(const std::filesystem::path& target) const;

  // Removes, once per folder, the staged files that dead writers left in
  // the folder holding `target` (opened below the root as `parent_fd`).
  void remove_stale_staged_files_once(const std::filesystem::path& target, int parent_fd) const;

  // Puts a closed staged file at its target where nothing is, inside the
  // folder opened below the root (renameat2 RENAME_NOREPLACE); kind Exists
  // when something came there meanwhile. Not durable by itself: see
  // `sync_file_system`. Safe to call beside the other calls, from another
  // thread.
  Result<void> rename_into_place(const std::filesystem::path& staged, const std::filesystem::path& target) const;

  // Flushes the file system holding the folder (syncfs): the data of every
  // file written and every name made there reach the disk.
  Result<void> sync_file_system() const;

 private:
  DestinationFolder(std::filesystem::path root, platform::FileHandle handle, BeneathResolution resolution)
      : root_(std::move(root)), handle_(std::move(handle)), resolution_(resolution) {}
  Result<std::filesystem::path> below_root(const std::filesystem::path& path) const;
  Result<platform::FileHandle> open_folder_below(const std::filesystem::path& relative) const;
  Result<platform::FileHandle> walk_to_folder_below(const std::filesystem::path& relative) const;
  // The folder holding `target`, as the cache holds it: valid until the
  // next lookup.
  Result<int> held_parent(const std::filesystem::path& target) const;
  void remember_folder(const std::filesystem::path& relative, const platform::FileHandle& folder) const;

  std::filesystem::path root_;
  platform::FileHandle handle_;
  BeneathResolution resolution_;
  // The folder reached last, held open: the files of one archive folder
  // follow one another, and each would walk the way to it again. A held
  // folder cannot be redirected by a link put on the way meanwhile.
  mutable std::filesystem::path last_relative_;
  mutable platform::FileHandle last_folder_;
  // The folders already swept of dead writers' staged files.
  mutable std::unordered_set<std::string> swept_folders_;
};

// One file being written under its staged name, held (StagedFileHold) from
// its creation until it is published: dropped unpublished, or on `discard`,
// it is removed.
class StagedExtractedFile {
 public:
  // `staged` names the file beside `target` (same folder, other name); it is
  // created, or truncated when a stale file of that name is left, through the
  // folder opened below the root, never through a link. Staged files that
  // dead writers left for the same target go first.
  static Result<StagedExtractedFile> create(const DestinationFolder& folder, const std::filesystem::path& target,
                                            const std::filesystem::path& staged);

  StagedExtractedFile(StagedExtractedFile&&) noexcept = default;
  StagedExtractedFile& operator=(StagedExtractedFile&&) noexcept = default;

  const std::filesystem::path& staged_path() const { return staged_; }

  Result<void> write(std::span<const std::uint8_t> bytes);
  // Closes, reporting a delayed write failure; the file is then ready to be
  // published over its target, and stays held until the hold goes.
  Result<void> close();
  // The hold, for the publisher to keep until the file is published.
  StagedFileHold take_hold() { return std::move(hold_); }
  // Closes and removes the staged file; failures are ignored.
  void discard();

 private:
  StagedExtractedFile(platform::FileHandle file, std::filesystem::path staged, StagedFileHold hold)
      : file_(std::move(file)), staged_(std::move(staged)), hold_(std::move(hold)) {}
  platform::FileHandle file_;
  std::filesystem::path staged_;
  StagedFileHold hold_;
};

}  // namespace tx::archive
