// What the notifications of a watched folder become: one "file-system-change"
// event per changed path, and "folder-artwork-rename-from" with the old name
// of an artwork image renamed inside a sub-folder. Both go to every window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/watch_records.h"
#include "platform/directory_watcher.h"

namespace tx::shell {
class Shell;
}

namespace tx::fs {

inline constexpr std::string_view kFileSystemChangeEvent = "file-system-change";
inline constexpr std::string_view kFolderArtworkRenameFromEvent = "folder-artwork-rename-from";

// One watcher's own copy of what its handler needs; only read, on the
// watcher's notification thread.
struct WatchEventContext {
  shell::Shell* shell = nullptr;
  std::string root;  // the watched path exactly as received
  bool artwork_only = false;
  bool recursive = false;
};

// Error notifications are dropped; an artworkOnly watch passes only changes
// that touch the root, its direct entries or an artwork candidate.
void handle_watch_event(const WatchEventContext& context, const platform::WatchNotification& notification);

// One event per path of the change, except ignored names; none for kinds
// that yield no event (an old name, access, unspecified, other).
void emit_file_system_changes(shell::Shell& shell, const platform::FolderChange& change);

std::optional<FileChangeKind> change_event_kind(const platform::FolderChange& change);

// The event of the change's path at `index`, read from the file system now.
FileChangeEvent describe_changed_path(FileChangeKind kind, const platform::FolderChange& change,
                                      std::size_t index);

// A file directly inside a direct sub-folder of the root, with an image
// extension (jpg, jpeg, png, bmp, webp in any ASCII case).
bool is_folder_artwork_candidate(std::string_view root, std::string_view path);

// Office lock files, temporaries, backups and the desktop's own index files,
// judged on the lower-cased name.
bool is_ignored_change_name(std::string_view lowercased_name);

// Local time as "%Y-%m-%d %H:%M:%S"; empty when the calendar cannot hold it.
std::string format_modified_seconds(std::int64_t unix_seconds);

}  // namespace tx::fs
