// Replacing a whole file so that a crash or power loss at any moment leaves
// either the old content or the new one, never a torn mix, and no leftover
// that outlives the next write.
//
// The new content is written to an unnamed file (O_TMPFILE) in the target's
// folder, so no name exists until the data is complete and flushed. It is
// then linked under a short temporary name and renamed over the target (a
// target that does not exist yet is linked directly). File systems without
// unnamed files get a named temporary instead. Temporary names are
// ".tx-{8 hex digits of the target's name}-{pid}-{n}.tmp": short whatever the
// target's length, unique per writer, and recognisable per target, so a
// temporary left by a killed writer is removed at the next write of the same
// file. A writer holds an flock on its temporary until the rename, which is
// how a later writer tells a live temporary from a stale one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::platform {

// A new file written beside the file it is to become: unnamed (O_TMPFILE)
// where the file system has unnamed files, else under a temporary name this
// writer holds (flock) until it publishes. It takes the target's name only
// when published, which a caller does once it is whole and flushed; dropped
// before that, it leaves nothing. Writers that need more than one call of
// write_file_durably (their own error text per step, a hook before the
// name appears, content written piece by piece) build on this.
// Whether publishing also flushes the folder, or the caller flushes it once
// for a batch of files.
enum class FolderFlush : bool { Now, Deferred };

class PendingFile {
 public:
  // Opens the target's folder and the new file in it. `mode` is what any
  // new file gets (the umask applies); set_mode fixes it exactly. A target
  // that names no file (empty, ".", "..") fails with EISDIR; one holding a
  // NUL byte with EINVAL, before any file system call.
  static Result<PendingFile> create(const std::filesystem::path& target, mode_t mode);
  // The same in a folder the caller holds open for longer than this file
  // lives; errors name `error_path`.
  static Result<PendingFile> create_in(int folder_fd, std::string name, mode_t mode, std::string error_path);

  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  int fd() const;
  Result<void> write(std::string_view bytes);
  // Exactly `mode`, whatever the umask.
  Result<void> set_mode(mode_t mode);
  Result<void> flush();
  // Gives the file the target's name, replacing whatever held it (a link
  // there is replaced, never followed; a folder fails with EISDIR), and
  // flushes the folder.
  Result<void> publish(FolderFlush flush = FolderFlush::Now);
  // Gives the file the target's name only while no entry holds it (EEXIST
  // otherwise, also for the second of two racing writers), and flushes the
  // folder.
  Result<void> publish_new(FolderFlush flush = FolderFlush::Now);

  struct State;

 private:
  friend Result<void> write_file_durably(const std::filesystem::path&, std::string_view, mode_t);
  friend Result<void> write_new_file_durably(const std::filesystem::path&, std::string_view, mode_t);
  explicit PendingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes bytes as path's whole new content, flushes it, renames it over path
// and flushes the folder. The new file gets exactly `mode`, whatever the
// umask. On failure path is untouched and nothing of this write is left.
// A path holding a NUL byte fails with EINVAL before any file system call.
Result<void> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                mode_t mode);

// Creates path as a new file with bytes as its content, flushed, never over
// anything: a name already taken (by a file, a folder or a dangling link)
// fails with EEXIST before anything is written, and of two writers racing for
// one name the first to publish wins and the other fails with EEXIST. The
// file appears under its name only whole; on any failure nothing of this
// write is left. A path holding a NUL byte fails with EINVAL.
Result<void> write_new_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode);

// Removes the temporaries of path that writers which no longer run left
// behind; live writers' temporaries and other files stay.
void remove_stale_temporaries(const std::filesystem::path& path);

// Renames source over destination (replacing it if present) and flushes the
// folders involved, so the move has reached the disk when this returns.
Result<void> replace_file(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

// A rename that never replaces anything at `to` (a file, a folder or a
// dangling link: EEXIST) and has reached the disk (the folders flushed) when
// it returns. File systems without RENAME_NOREPLACE get a hard link and an
// unlink of `from`, which cannot replace either.
Result<void> move_file_write_through(const std::filesystem::path& from, const std::filesystem::path& to);

// Flushes a folder's entries to disk ("." for an empty path).
Result<void> sync_folder(const std::filesystem::path& folder);

// Creates path and every missing ancestor, each new folder with `mode`
// (private to the user by default) whatever the umask.
Result<void> create_directories(const std::filesystem::path& path, mode_t mode = 0700);

// Whether openat(O_TMPFILE) failed because the file system or kernel has no
// unnamed files (so a named temporary must do).
bool unnamed_files_unsupported(int code);

// Links an unnamed file (O_TMPFILE) under `name` in the folder: 0 or the
// errno (EEXIST when the name is taken). Linking the descriptor itself
// (AT_EMPTY_PATH) spares a lookup in /proc and is tried first; kernels
// before 6.10 refuse it to users without CAP_DAC_READ_SEARCH, and there the
// /proc link, which works for all, is used from the first refusal on.
int link_unnamed_file(int fd, int folder_fd, const std::string& name);

// True when the text holds a NUL byte, which no POSIX path can.
bool holds_nul(std::string_view path);

// Seams for tests: a hook run when the new content is complete under its
// temporary name, just before the rename (where a test kills the writer),
// and named temporaries even where unnamed files would do.
namespace testing {
void set_before_rename_hook(void (*hook)());
void force_named_temporaries(bool on);
}  // namespace testing

}  // namespace tx::platform
