// A source item of a move as the move read it: the folder it is listed in,
// held open, its name in that folder and its own metadata (a link not
// followed). Everything the move later does to the source (reading a file
// or a link, listing a folder, renaming, removing) goes through that held
// folder, and the item under the name must still be the one that was read,
// by device and inode. So a folder of the selection exchanged for a link
// while the move runs is never followed: what the link leads to is neither
// read nor removed, and the exchanged item fails on its own with
// `kSourceReplacedText` and is left where it is.
//
// A walk holds one folder per level of the branch it is in (each entry
// shares its folder's handle), the way the permanent delete works through
// folders opened without following links.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::fileops {

inline constexpr std::string_view kSourceReplacedText =
    "Source was replaced by another item during the move and was left as it is";

using HeldFolder = std::shared_ptr<const platform::FileHandle>;

struct HeldSource {
  HeldFolder folder;  // the folder the item is listed in
  std::string name;   // in that folder
  std::string path;   // for reports only; never used to reach the item
  struct stat info {};

  int folder_fd() const { return folder->get(); }
};

// A selected item: the folder it is in is opened by its path as the user
// named it; the item is read in it without following a link.
Result<HeldSource> hold_selected_source(const std::string& path);

// An entry of a held folder whose path is `folder_path`.
Result<HeldSource> hold_source_entry(const HeldFolder& folder, std::string_view folder_path,
                                     const std::string& name);

// The failure of a source that is no longer the item read.
Error source_replaced(const std::string& path);

// The item now under the source's name, a link not followed: the system's
// error, or `source_replaced` when it is another item than the one read.
Result<struct stat> read_source_again(const HeldSource& source);

// The held source folder itself, opened for its entries (never through a
// link) and checked to be the folder that was read.
Result<HeldFolder> open_source_folder(const HeldSource& source);

// The names in an open source folder, sorted, "." and ".." left out.
Result<std::vector<std::string>> read_source_names(int folder_fd, const std::string& path);

// The held regular file opened for reading (O_NONBLOCK, so a FIFO put in
// its place is never waited on) and checked to be the file that was read.
Result<platform::FileHandle> open_source_file(const HeldSource& source);

// The stored text of a held link.
Result<std::string> read_source_link(const HeldSource& source);

// Renames the held source to `destination` (replacing what is there only
// when `replace`), once it is checked to be the item read. The system's
// error, EXDEV included, as it came.
Result<void> rename_source(const HeldSource& source, const std::string& destination, bool replace);

// Removes the held source (an empty folder as a folder) once it is checked
// to be the item read; anything else under its name stays.
Result<void> remove_source(const HeldSource& source);

}  // namespace tx::fileops
