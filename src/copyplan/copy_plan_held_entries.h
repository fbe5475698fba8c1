// The entries of a plan small enough to stay in memory, held without their
// full paths: an entry inside a folder entry keeps the index of that folder
// and its own name, an entry at the top keeps its paths whole. A chain of
// folders n deep thus costs memory in proportion to n, where n full paths
// would cost it in proportion to n squared; the paths are put together
// again only for the one entry being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "copyplan/copy_plan_file_entry.h"

namespace tx::copyplan {

class HeldPlanEntries {
 public:
  // Entries come in plan order: a folder's entries between its FolderStart
  // and its FolderEnd. One that lies directly inside the open folder entry
  // keeps only its name (the same below source and destination); any other
  // keeps its paths whole.
  void push(const CopyPlanEntry& entry);

  std::size_t size() const { return entries_.size(); }
  // The entry with its paths put together, into `out` (whose strings are
  // reused).
  void read(std::size_t index, CopyPlanEntry& out) const;

  // What the entries hold: their fixed parts and the texts they keep.
  std::size_t stored_bytes() const {
    return entries_.size() * sizeof(Held) + texts_.size() + open_.size() * sizeof(OpenFolder);
  }

 private:
  static constexpr std::uint32_t kTop = UINT32_MAX;

  struct Held {
    SourceSnapshot snapshot;
    std::uint64_t source_at = 0;  // in texts_: the name, or the whole source path
    std::uint64_t destination_at = 0;  // the whole destination path of a top entry
    std::uint32_t source_size = 0;
    std::uint32_t destination_size = 0;
    std::uint32_t parent = kTop;  // the FolderStart entry it lies in
    CopyPlanEntryKind kind = CopyPlanEntryKind::File;
    SpecialEntryKind special = SpecialEntryKind::None;
  };
  // A FolderStart whose FolderEnd has not come yet, with the lengths of its
  // paths, so a following entry is known to lie inside it by its own paths.
  struct OpenFolder {
    std::uint32_t index = 0;
    std::size_t source_size = 0;
    std::size_t destination_size = 0;
  };

  std::uint64_t keep(std::string_view text);
  std::string_view text(std::uint64_t at, std::uint32_t size) const {
    return std::string_view(texts_).substr(at, size);
  }
  void append_path(std::size_t index, bool source, std::string& out) const;

  std::vector<Held> entries_;
  std::string texts_;
  std::vector<OpenFolder> open_;
  // The paths of the innermost open folder, to tell what lies inside it.
  std::string open_source_;
  std::string open_destination_;
};

}  // namespace tx::copyplan
