// The move that leaves existing items alone: file by file with direct
// calls, every item whose destination name is taken stays where it is, a
// folder is merged into a folder of the same name, and each source folder
// goes once it is empty. No single failure ends the move; each becomes a
// line of `failed_items`.
//
// Items are taken as they are, links included: a link moves as a link
// (never the content of what it leads to), and a destination name is taken
// when anything has it, a link that leads nowhere too. A file is renamed
// without replacing; only where the destination is on another file system
// is it copied (content, mode, times, flushed) under a name that appears
// whole, and its source removed after that. A source that is its own
// destination is left alone, and a source folder that holds the destination
// fails instead of being walked into itself. Every item is read, renamed and
// removed in the folder it was listed in, held open (held_source.h): a
// folder exchanged meanwhile is never followed, and fails as replaced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileops/held_source.h"
#include "operations/control_table.h"
#include "records/file_operation_records.h"

namespace tx::core {
class App;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

struct SkipExistingMoveRequest {
  core::App& app;
  operations::OperationRegistry& registry;
  std::string op_id;
  operations::OperationControl control;
};

// The running record of one move, filled in walk order.
struct MoveTally {
  std::vector<std::string> completed;  // files moved and source folders removed
  std::vector<std::string> failures;   // "{path}: {error}"
  std::uint64_t processed = 0;         // files moved
  std::uint64_t skipped = 0;           // items left because their destination exists
};

// The whole move; `completed_sources` is always present.
records::FileOperationOutcome move_items_skipping_existing(const SkipExistingMoveRequest& request,
                                                           std::span<const std::string> sources,
                                                           const std::string& destination);

// One item (a folder with everything below it) from `source` to
// `destination`: false when the move must stop (cancelled, or an admission
// refused).
bool move_entry_skipping_existing(const SkipExistingMoveRequest& request, const std::string& source,
                                  const std::string& destination, std::uint64_t files_total,
                                  MoveTally& tally);

// Renames without replacing; across file systems copies, flushes and then
// removes the source, all through the folder it was read in. Kind Exists
// when the destination name is taken; `kSourceReplacedText` when the name
// holds another item than the one read.
Result<void> move_file_with_copy_fallback(const HeldSource& source,
                                          const std::string& destination,
                                          const operations::OperationControl& control);

// What progress counts under a path: 1 for anything but a folder (a link
// included), and for a folder the sum over its entries, an empty one
// counting 1. Deep trees are walked without recursion.
std::uint64_t count_leaf_items(const std::string& path);

void emit_item_progress(const SkipExistingMoveRequest& request, const std::string& path,
                        std::uint64_t files_total, const MoveTally& tally);

}  // namespace tx::fileops
