// One regular file copied on Linux. The data goes to an unnamed file
// (O_TMPFILE) in the destination folder, so no crash, kill or full disk
// leaves a half-written file under any name; it gets the source's mode,
// times and user.* extended attributes and only then a name: linked to the
// final name when nothing may be replaced (an existing name fails with
// EEXIST), or linked to a hidden name and renamed over the destination
// after a "replace", which replaces a link there instead of writing through
// it and leaves the old file untouched when anything fails.
//
// Data: shared extents (FICLONE) where the file system can share them, else
// copy_file_range in chunks of at most 16 MiB, else read and write. The gate
// runs once before the data and then between chunks: it waits while the
// operation is paused and answers true when it is cancelled.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "fileops/copy_plan.h"

namespace tx::fileops {

inline constexpr std::uint64_t kCopyChunkBytes = 16ULL << 20;

// Between chunks, with the bytes copied so far: true stops the copy.
using CopyGate = std::function<bool(std::uint64_t copied)>;

enum class PublishMode : std::uint8_t { KeepExisting, ReplaceExisting };

// Whether the caller read the source's own metadata just before and saw a
// regular file (a planned source that passed its check): the file is then
// opened at once, else its kind is read first. Either way a FIFO, socket or
// device is never opened as the source, and the open descriptor is checked
// again before a byte is read.
enum class SourceSeen : std::uint8_t { NotChecked, RegularFile };

// Errors: the system's (kind Exists when the final name is taken under
// KeepExisting), kind InUse when another process writes or locks the source
// or the file to be replaced, kind Cancelled when the gate stopped it, and a fixed text
// when the source is not a regular file any more or changed while it was
// copied (its size or modification time differ afterwards).
Result<void> copy_regular_file(const std::string& source, const std::string& destination,
                               PublishMode mode, const CopyGate& gate,
                               SourceSeen seen = SourceSeen::NotChecked);

// The same copy in two steps, so the data can be written on one thread and
// the name given on another: a prepared file is complete, with its mode,
// times and attributes, in the destination folder, but has no name there
// yet. Dropping it without publishing leaves no trace: an unnamed file just
// closes, a hidden temporary is removed.
class PreparedFile {
 public:
  struct Parts;  // the open unnamed or hidden file, and where it goes
  explicit PreparedFile(std::unique_ptr<Parts> parts);
  PreparedFile(PreparedFile&&) noexcept;
  PreparedFile& operator=(PreparedFile&&) noexcept;
  ~PreparedFile();

  // Whether the data came from this file object (the source path may have
  // been given to another file since).
  bool read_from(dev_t device, ino_t inode) const;
  // Drops the file now; nothing is left of it.
  void discard();

 private:
  friend Result<void> publish_prepared_file(PreparedFile& file, PublishMode mode);
  std::unique_ptr<Parts> parts_;
};

// Everything of copy_regular_file up to the name, with the same errors.
Result<PreparedFile> prepare_regular_file(const std::string& source, const std::string& destination,
                                          PublishMode mode, const CopyGate& gate,
                                          SourceSeen seen = SourceSeen::NotChecked);
// Whether the operation is being paused: asked just before the first gate.
using PausePending = std::function<bool()>;

// The same for a planned source that the caller knows the planner saw as a
// regular file: the check against its snapshot is made on the opened file
// and stands for a look at the path before. Where no other process has the
// file open, writers are held off it by a lease from that check while the
// data is read, which makes the look after the copy needless; they are let
// go at a gate between chunks, or at the first gate when `pause_pending`
// says it is about to wait. Errors as above, a change since planning with
// the "Source changed after planning" text.
Result<PreparedFile> prepare_planned_file(const std::string& source, const std::string& destination,
                                          const SourceSnapshot& snapshot, PublishMode mode,
                                          const CopyGate& gate, const PausePending& pause_pending);
Result<void> copy_planned_file(const std::string& source, const std::string& destination,
                               const SourceSnapshot& snapshot, PublishMode mode,
                               const CopyGate& gate, const PausePending& pause_pending);

// Gives the file its name; kind Exists (EEXIST) when the name is taken
// under KeepExisting. The file stays unpublished on an error.
Result<void> publish_prepared_file(PreparedFile& file, PublishMode mode);

// After each chunk of a content copy is written, with its byte count.
using ChunkWritten = std::function<void(std::uint64_t bytes)>;

// The content of `source` (links followed; a regular file only) as the
// whole new content of `destination`, written through the same unnamed or
// hidden temporary and published only when complete: an existing file is
// replaced by one rename (a link there is replaced, not written through)
// and keeps its mode; a new file gets the default mode (0666 under the
// umask). Times, owner and attributes are the new file's own. The data goes
// in chunks of at most `chunk_bytes` (copy_file_range, else read and
// write). Missing folders on the destination's way are made first.
// Errors carry their text: "Cannot open {source}: {}", "Cannot create
// {destination}: {}", or the plain "{} (os error {})" of a failed read or
// write; the destination is then untouched and no temporary is left.
Result<void> copy_file_content(const std::string& source, const std::string& destination,
                               std::uint64_t chunk_bytes, const ChunkWritten& chunk_written);

// Data that arrives as a stream (an item read from a portable device) as a
// new file: written to the same unnamed or hidden temporary in the
// destination folder and named only when complete, never replacing an item
// (kind Exists when the name is taken), so a failed or stopped stream leaves
// nothing. `read` fills the buffer and answers 0 at the end; the gate runs
// before the data and between chunks. The file gets `mode` under the umask
// and, when given, the modification time. A stream that reads a local
// file may also name its descriptor, at the stream's position: the data is
// then copied in the kernel (copy_file_range) and `read` serves only where
// that is refused.
using StreamRead = std::function<Result<std::size_t>(std::span<std::byte> buffer)>;
// The same up to the name, so the data can be written on one thread and the
// name given on another (publish_prepared_file with KeepExisting).
Result<PreparedFile> prepare_streamed_file(const std::string& destination, mode_t mode, const StreamRead& read,
                                           const CopyGate& gate, std::optional<std::int64_t> modified_seconds,
                                           int source_descriptor = -1);
Result<void> write_streamed_file(const std::string& destination, mode_t mode, const StreamRead& read,
                                 const CopyGate& gate, std::optional<std::int64_t> modified_seconds,
                                 int source_descriptor = -1);

// Seams for tests: named temporaries even where unnamed files would do, and
// no shared extents or copy_file_range (the read and write path).
namespace testing {
void force_named_temporaries(bool on);
void force_plain_data_copy(bool on);
}  // namespace testing

}  // namespace tx::fileops
