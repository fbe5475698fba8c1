// Our own engine for the four item operations the runner hands out: copy
// (into a folder, under an optional new name), duplicate (into the item's
// own folder under a new name), move (into a folder) and delete (to the
// Trash). It does each item with its own file calls and reports to the
// progress sink as a desktop file-operation engine would: a Pre call before
// and a Post call after every item (folders and what they hold included),
// byte progress at least once per file and, within a file, at least every
// MiB (copies: at every chunk of the copy engine's writer), and the run's
// result at the end. Where the sink answers Abort the run stops at once.
//
//   ItemOperationEngine engine;
//   engine.advise(sink);
//   engine.queue({.operation = ItemOperation::Move, .source = item, .folder = "/dst"});
//   const std::uint32_t performed = engine.perform_operations();  // 0, or aborted
//
// What each operation does:
// - copy and duplicate never replace: a taken name fails "Destination
//   already contains an item with that name". Files go through the copy
//   engine's writer (unnamed temporary, then linked without replacing), links
//   stay links, FIFOs and sockets are made anew; device files are not copied.
// - move renames on one file system: a file replaces a file, a folder onto a
//   folder merges its entries, a file onto a folder or a folder onto a file
//   fails as a taken name. Across file systems each file goes through
//   durable_file_move.h; links stay links; a source folder is removed once
//   it is empty.
// - delete moves the item to the Trash (platform/trash.h); what the Trash
//   cannot take fails and stays where it is.
// - An item another process holds for writing or locks, or a folder moved or
//   trashed whole that holds one, fails as in use; the failure names the held
//   file, so its holders can be looked up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fileops/shell_progress_sink.h"

namespace tx::fileops {

enum class ItemOperation : std::uint8_t { Copy, Move, Delete, Duplicate };

struct QueuedItem {
  ItemOperation operation = ItemOperation::Copy;
  ShellItem source;
  std::string folder;                   // where it goes (duplicate: its own folder)
  std::optional<std::string> new_name;  // copy, duplicate
  std::uint64_t work_bytes = 0;         // its measured bytes: the progress scale
};

class ItemOperationEngine {
 public:
  void advise(ShellProgressSink& sink) { sink_ = &sink; }
  void unadvise() { sink_ = nullptr; }
  void queue(QueuedItem item) { queued_.push_back(std::move(item)); }

  // Runs what was queued. 0, or the code of a run the sink stopped
  // (0x80270000); the sink receives the same at its finish call.
  std::uint32_t perform_operations();
  bool any_operations_aborted() const { return aborted_; }

 private:
  ShellProgressSink* sink_ = nullptr;
  std::vector<QueuedItem> queued_;
  bool aborted_ = false;
};

}  // namespace tx::fileops
