// One planned item of a local copy, as the planner makes it and the copy run
// reads it back: what to create or copy, where, and the source as it was when
// planned, so that a source changed since then is refused rather than copied
// in its new state.
#pragma once

#include <cstdint>
#include <string>

namespace tx::copyplan {

// The order is the route byte of the plan file.
enum class CopyPlanEntryKind : std::uint8_t {
  FolderStart = 0,  // a folder whose contents follow (pre-order)
  File = 1,         // a regular file
  FolderEnd = 2,    // closes its FolderStart, with the same paths and snapshot
  Special = 3,      // an item that takes the special-item route
};

// The kind of a Special entry; its value is the kind byte of the plan file.
enum class SpecialEntryKind : std::uint8_t {
  None = 0,               // every entry that is not Special
  OtherReparsePoint = 1,  // a FIFO, socket or device node: never opened
  Reserved = 2,           // never planned; accepted when read
  Uninspectable = 3,      // a selected source whose metadata could not be read
  Unenumerable = 4,       // a folder whose listing could not be opened
  SymbolicLink = 5,
};

// The source as planned, read without following a final link. Times are
// 100-nanosecond units since 1601-01-01 UTC; `creation_time` is the birth
// time where the file system keeps one, else 0.
struct SourceSnapshot {
  std::uint64_t size = 0;  // 0 for a folder
  std::uint64_t last_write_time = 0;
  std::uint64_t creation_time = 0;
  std::uint32_t attributes = 0;
  bool is_directory = false;
  // False only for an Uninspectable entry, whose other fields are all 0;
  // the run checks a source against its snapshot only when this is true.
  bool captured = false;
  friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

struct CopyPlanEntry {
  CopyPlanEntryKind kind = CopyPlanEntryKind::File;
  SpecialEntryKind special = SpecialEntryKind::None;
  std::string source;       // absolute path, the file system's bytes
  std::string destination;  // the full path the item gets
  SourceSnapshot snapshot;
  friend bool operator==(const CopyPlanEntry&, const CopyPlanEntry&) = default;
};

}  // namespace tx::copyplan
