// Regular files moved to another file system, so that a crash or a kill at
// any moment leaves each whole at its source or at its destination.
//
// A file is first staged: its content, mode and times are written to an
// unnamed file (O_TMPFILE) in the destination folder, so a kill while it is
// written leaves nothing. A batch of staged files is then finished in four
// steps: every file flushed (one `fsync` for a batch of one, else one
// `syncfs` of the destination file system, which is a single journal commit
// and cache flush where a flush per file costs one each), every file given
// its name, each destination folder flushed once, and only then the sources
// removed. A kill before the names leaves every source as it was; after a
// name, that file is whole at its destination. Sources are read and removed
// through the folders they were read from (held_source.h): a source that is
// another item by then fails and stays. Staged files are the platform's
// pending files: on file systems without unnamed files they have a hidden
// temporary name, which every way out but the rename removes (a kill leaves
// it beside its destination).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileops/held_source.h"

namespace tx::fileops {

inline constexpr std::uint64_t kMoveChunkBytes = 1ULL << 20;
// What one batch holds before it is finished: the files written and not yet
// flushed stay within what the page cache takes without throttling, and the
// open unnamed files well within a process's descriptors.
inline constexpr std::size_t kMostBatchedFiles = 128;
inline constexpr std::uint64_t kMostBatchedBytes = 64ULL << 20;

// Before each chunk, with the bytes copied so far: true stops the move
// (kind Cancelled), which drops the staged file and keeps the source.
using MoveGate = std::function<bool(std::uint64_t copied)>;

enum class DestinationRule : std::uint8_t { KeepExisting, ReplaceExisting };

// Staged files in the order they were added, finished together. Dropping a
// batch that was not finished drops its files and keeps every source.
class FileMoveBatch {
 public:
  FileMoveBatch();
  ~FileMoveBatch();
  FileMoveBatch(const FileMoveBatch&) = delete;
  FileMoveBatch& operator=(const FileMoveBatch&) = delete;

  // Writes the source into a staged file of the batch. Errors: the
  // system's, kind InUse when another process writes or locks the source or
  // the file to be replaced, kind Cancelled, and the copy engine's "source
  // changed" text when the source is not a regular file or changed while it
  // was copied. A failed file leaves nothing in the batch.
  Result<void> stage(const HeldSource& source, const std::string& destination,
                     DestinationRule rule, const MoveGate& gate);
  // The same for a source named by its path, read just now.
  Result<void> stage(const std::string& source, const std::string& destination,
                     DestinationRule rule, const MoveGate& gate);

  std::size_t size() const;
  std::uint64_t bytes() const;
  // Whether a file of `bytes` should wait for the batch to be finished first.
  bool has_room_for(std::uint64_t bytes) const;

  // Flushes, names and removes the sources of every staged file; one result
  // per file, in the order staged (kind Exists when a name was taken under
  // KeepExisting, the "source changed" text when the source changed after
  // it was staged, `kSourceReplacedText` when another item took its name).
  // A file whose flush, name or folder flush failed keeps its source. The
  // batch is empty afterwards.
  std::vector<Result<void>> finish();

  struct Staged;
  struct Folder;

 private:
  std::vector<std::unique_ptr<Staged>> files_;
  std::vector<std::unique_ptr<Folder>> folders_;
  std::uint64_t bytes_ = 0;
};

// One file staged and finished on its own (flushed with `fsync`).
Result<void> move_file_across_devices(const HeldSource& source, const std::string& destination,
                                      DestinationRule rule, const MoveGate& gate);

// Seam for tests: a hook every finished batch runs once its files are named
// and flushed, just before their sources are removed (where a test
// exchanges a source folder).
namespace testing {
void set_before_sources_removed_hook(void (*hook)());
}  // namespace testing

}  // namespace tx::fileops
