// The desktop's Trash (the freedesktop.org trash layout), which stands in
// for the Recycle Bin: each trash folder holds "files/" with the trashed
// items and "info/" with one NAME.trashinfo per item saying where it came
// from and when.
//
// An item goes to the home trash ($XDG_DATA_HOME/Trash) when it lives on
// that trash's file system; otherwise to the trash at the top of its own
// mount: $topdir/.Trash/$uid when an administrator prepared $topdir/.Trash
// (a real folder, sticky, not a link), else $topdir/.Trash-$uid. Missing
// trash folders are made, private to the user. An item is never copied into
// a trash: it is renamed there or it stays where it is.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/mount_table.h"
#include "platform/trash_volume.h"

namespace tx::platform {

struct TrashEnvironment {
  std::filesystem::path data_home;  // $XDG_DATA_HOME, or ~/.local/share
  uid_t uid = 0;
};

// The current user's; NotFound ("unknown path") when no home folder is known.
Result<TrashEnvironment> current_trash_environment();

struct TrashDirectory {
  std::string path;     // the folder holding files/ and info/
  std::string top_dir;  // the mount point of a volume trash; empty for the home trash
  bool home = false;
};

// The trash that takes items of `volume`, made ready (the folder and its
// files/ and info/ exist, are real folders of this user). Fails with the
// system's error when none can be made, as on a read-only file system.
Result<TrashDirectory> find_trash(const ItemVolume& volume, const TrashEnvironment& environment);

struct TrashedItem {
  TrashDirectory trash;
  std::string name;           // of files/NAME and info/NAME.trashinfo
  std::string original_path;  // the item's real path when it was trashed
};

// Writes info/NAME.trashinfo first (created exclusively, under the first
// free NAME: the item's name, then "name.2", "name.3", …), then renames the
// item into files/NAME without replacing anything there. On any failure the
// .trashinfo is removed again and the item stays where it was.
Result<TrashedItem> move_to_trash(std::string_view item, const std::vector<MountEntry>& mounts,
                                  const TrashEnvironment& environment);
// The same for this process's mounts and user.
Result<TrashedItem> move_to_trash(std::string_view item);

// A path as a .trashinfo "Path=" holds it: every byte except the unreserved
// URI characters (letters, digits, "-", ".", "_", "~") and "/" as "%XX".
std::string percent_encode_trash_path(std::string_view path);

// The whole .trashinfo text for an encoded path and a local deletion time.
std::string trash_info_text(std::string_view encoded_path, const std::tm& local_time);

}  // namespace tx::platform
