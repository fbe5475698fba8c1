// Starting a comparison and scanning one side of it into the work database.
//
// A scan walks its root without recursion (platform::FolderWalk: folder
// descriptors, each entry's own statx relative to its folder) and records
// every folder and every file the name pattern lets through. Links, mount
// points and special files are described, never followed, and what cannot
// be read becomes a row that carries the error. A folder's entries are all
// recorded before the first of its subfolders is listed, and the last
// subfolder found is listed first. Every folder listed, the root included,
// is also recorded by device and inode for the run's checks.
//
// Linux forms: a link is "symlink-file" or "symlink-directory" by its target
// (a dangling one is a file) with the link tag; a mount root is "junction"
// with the mount-point tag and no target, so comparing "/" never walks
// /proc; a FIFO, socket or device is "other-reparse-file", never compared
// nor copied. A name that is not UTF-8 becomes an unreadable row: nothing is
// ever done under its lossy spelling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/item_file_system.h"
#include "sync/compared_folders.h"
#include "sync/comparison_request_records.h"
#include "sync/sync_session.h"

namespace tx::sync {

// One item of one side before it is written.
struct ScannedSyncEntry {
  std::string rel;
  std::string name;
  std::string extension;
  std::string path;
  std::string kind;
  std::optional<std::string> link_target;
  std::optional<std::string> error;
  std::optional<std::uint32_t> reparse_tag;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // ms since the Unix epoch
  bool is_dir = false;
  bool reparse = false;
};

// "Folder Sync requires absolute local or UNC folder paths" for a blank,
// "://" or relative root; "Folder is not available: {}" for one that is not
// a folder (links followed).
Result<void> validate_sync_root(std::string_view root);

// The pattern as a scan uses it: trimmed, blank is "*.*", "*.*" is "*",
// lower-cased.
std::string effective_sync_pattern(std::string_view pattern);
// Whole name against whole pattern ("?" one character, "*" any run), both
// already lower-cased, by Unicode scalar values, in linear steps.
bool sync_pattern_matches(std::string_view pattern, std::string_view name);
// The lower-cased text after the last "." that is not the first character.
std::string sync_extension(std::string_view name);

// Walks `root` into the side's columns, alone. Fails with "cancelled" (exactly)
// when the cancel flag stops it, "Cannot read {}: {}" when the root cannot
// be listed, or "Sync database error: {}".
Result<void> scan_sync_side(SyncSession& session, const std::string& root, SyncSide side,
                            const StartSyncCompareRequest& request, const ProgressEmitter& emit,
                            const platform::ItemFileSystem& fs = platform::system_item_file_system());

// Walks both roots at once, each on a thread of its own, while the calling
// thread writes what they find (sync_scan_rows.h). The phase is
// "scanning-left" until the left scan ends, then "scanning-right". A side
// that fails stops the other; the answer is the first failure that is not
// a stop, the left side's before the right's, then the database's, then
// "cancelled".
Result<void> scan_sync_sides(SyncSession& session, const StartSyncCompareRequest& request,
                             const ProgressEmitter& emit,
                             const platform::ItemFileSystem& fs = platform::system_item_file_system());

// Stores the count and emits the progress event under the status lock.
void emit_scan_progress(SyncSession& session, SyncSide side, std::uint64_t count,
                        const ProgressEmitter& emit);

}  // namespace tx::sync
