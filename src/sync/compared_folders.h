// The folders a comparison read, by device and inode, and the check a run
// makes of them before an engine reaches an item through them.
//
// Between the comparison and its run any folder of either tree, a root
// included, can be exchanged for a link to some other folder. The engines
// name items by path and follow such a link: a copy would write, and a
// delete would send to the Trash, what the link leads to. So the scan
// records every folder it lists, and right before a plan row goes to an
// engine the run opens the row's folders from its root one name at a time
// without following a link and compares each with what was recorded. A row
// whose folder changed fails with `kFolderChangedText`, naming the folder.
//
// The root is reached the way the scan reached it (a root named through a
// link is a valid root): the device and inode of what it opens are what
// refuse a root exchanged since. A folder the comparison did not see on
// that side (the copy makes it) may be absent or a real folder by now; a
// link or another item in its place is a change like any other.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/folder_walk.h"
#include "platform/sqlite_database.h"

namespace tx::sync {

enum class SyncSide : std::uint8_t { Left, Right };

inline constexpr std::string_view kFolderChangedText = "Folder changed since the comparison: ";

// One folder as a scan listed it: its rel ("" for the root) and identity.
struct ComparedFolder {
  std::string rel;
  platform::FolderIdentity identity;
};

// Stores folders of one side, a folder listed again replacing the first
// record. Runs in the caller's transaction; "Sync database error: {}".
Result<void> store_compared_folders(platform::SqliteConnection& connection, SyncSide side,
                                    std::span<const ComparedFolder> folders);

// Checks the folders from `root` down to the one holding `path` (an item
// of that side's tree; the item itself is left to the engine). Nothing when
// they are the compared ones, otherwise the row's failure text. The outer
// error is the database's ("Sync database error: {}").
Result<std::optional<std::string>> check_compared_folders(platform::SqliteConnection& connection,
                                                          SyncSide side, const std::string& root,
                                                          const std::string& path);

}  // namespace tx::sync
