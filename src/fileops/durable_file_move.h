// One regular file moved to another file system, so that a crash or a kill
// at any moment leaves it whole at its source or at its destination: its
// content, mode and times are written to an unnamed file in the destination
// folder and flushed (fsync), which then gets a hidden ".tx-move-{pid}-{n}.tmp"
// name, is renamed into place and the folder flushed; only then is the source
// removed. A kill before the rename leaves the source as it was (and at most,
// in the moment between naming and renaming, that whole hidden temporary);
// after it, the file is whole at the destination. File systems without
// unnamed files get the hidden name from the start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tx::fileops {

inline constexpr std::uint64_t kMoveChunkBytes = 1ULL << 20;

// Before each chunk, with the bytes copied so far: true stops the move
// (kind Cancelled), which removes the temporary and keeps the source.
using MoveGate = std::function<bool(std::uint64_t copied)>;

enum class DestinationRule : std::uint8_t { KeepExisting, ReplaceExisting };

// Errors: the system's (kind Exists when the name is taken under
// KeepExisting), kind InUse when another process writes or locks the source
// or the file to be replaced, kind Cancelled, and the copy engine's
// "source changed" text when the source is not a regular file or changed
// while it was copied.
Result<void> move_file_across_devices(const std::string& source, const std::string& destination,
                                      DestinationRule rule, const MoveGate& gate);

}  // namespace tx::fileops
