// A planned local copy as the copy run reads it: one entry per folder start,
// file, folder end or special item, each with the source as the planner saw
// it. The planner (src/copyplan) writes these; the engine only reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tx::fileops {

// The order is the route byte of the plan file.
enum class CopyPlanEntryKind : std::uint8_t {
  FolderStart = 0,  // a folder whose contents follow (pre-order)
  File = 1,         // a regular file
  FolderEnd = 2,    // closes its FolderStart, with the same paths and snapshot
  Special = 3,      // an item that takes the special-item route
};

// The kind of a Special entry; its value is the kind byte of the plan file.
// Kinds 1 to 4 are copied whole by the item runner (special_item_copy.h);
// a symbolic link is copied as a link.
enum class SpecialEntryKind : std::uint8_t {
  None = 0,               // every entry that is not Special
  OtherReparsePoint = 1,  // FIFOs, sockets and device nodes: never opened
  Reserved = 2,           // never planned; accepted when read
  Uninspectable = 3,      // a selected source whose metadata could not be read
  Unenumerable = 4,       // a folder whose listing could not be opened
  SymbolicLink = 5,
};

// The source as it was planned, read without following a final link.
// Times are 100-nanosecond units since 1601; `creation_time` is the birth
// time where the file system keeps one, else 0.
struct SourceSnapshot {
  std::uint64_t size = 0;  // 0 for a folder
  std::uint64_t last_write_time = 0;
  std::uint64_t creation_time = 0;
  std::uint32_t attributes = 0;
  // st_mode: created folders take its permission bits. The plan file does
  // not store it: an entry read back from one has 0.
  std::uint32_t mode = 0;
  bool is_directory = false;
  // False only for an Uninspectable entry, whose other fields are all 0;
  // the run checks a source against its snapshot only when this is true.
  bool captured = false;
  friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

// Counters stop at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  return left > UINT64_MAX - right ? UINT64_MAX : left + right;
}

struct CopyPlanEntry {
  CopyPlanEntryKind kind = CopyPlanEntryKind::File;
  SpecialEntryKind special = SpecialEntryKind::None;
  std::string source;       // absolute path, the file system's bytes
  std::string destination;  // the full path the item gets
  SourceSnapshot snapshot;
  friend bool operator==(const CopyPlanEntry&, const CopyPlanEntry&) = default;
};

// The plan in memory, with the totals the run reports as progress totals.
struct LocalCopyPlan {
  std::vector<CopyPlanEntry> entries;
  std::uint64_t total_bytes = 0;
  std::uint64_t item_count = 0;
  std::uint64_t folder_count = 0;
  std::uint64_t special_count = 0;  // entries with a route, links included
};

}  // namespace tx::fileops
