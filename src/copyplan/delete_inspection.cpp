#include "copyplan/delete_inspection.h"

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <optional>
#include <string_view>

#include "fileops/folder_walk.h"
#include "fileops/path_parts.h"

namespace tx::copyplan {
namespace {

enum class FolderContent : std::uint8_t { Empty, NotEmpty, Unreadable };

// The device of the folder a selected path stands in, for kernels that do
// not report mount roots themselves.
std::optional<fileops::WalkDevice> device_of_parent(const platform::ItemFileSystem& fs,
                                                    const std::string& path) {
  const std::string folder = fileops::parent_folder(path).value_or(".");
  struct statx info {};
  if (fs.stat_at(AT_FDCWD, folder.c_str(), /*follow_links=*/true, info) != 0) return std::nullopt;
  return fileops::device_of(info);
}

// One read of the listing is enough: a folder's first records are "." and
// "..", and a read that returns records holds at least one more when the
// folder has any entry.
FolderContent first_entry_of(const platform::ItemFileSystem& fs, int folder) {
  alignas(struct dirent64) std::array<char, 4096> buffer;
  for (;;) {
    std::size_t got = 0;
    if (fs.read_directory(folder, buffer, got) != 0) return FolderContent::Unreadable;
    if (got == 0) return FolderContent::Empty;
    for (std::size_t at = 0; at < got;) {
      const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
      at += record->d_reclen;
      const std::string_view name(record->d_name);
      if (name != "." && name != "..") return FolderContent::NotEmpty;
    }
  }
}

}  // namespace

records::DeleteInspection inspect_delete_selection(std::span<const std::string> paths,
                                                   const platform::ItemFileSystem& fs) {
  records::DeleteInspection counts;
  for (const std::string& path : paths) {
    struct statx info {};
    if (fs.stat_at(AT_FDCWD, path.c_str(), /*follow_links=*/false, info) != 0) {
      ++counts.unreadable_folders;
      continue;
    }
    if (!S_ISDIR(info.stx_mode)) continue;
    const std::optional<bool> reported = fileops::reported_mount_root(info);
    if (reported ? *reported : fileops::is_mount_root(info, device_of_parent(fs, path))) continue;
    ++counts.selected_folders;
    platform::FileHandle folder;
    if (fs.open_subfolder(AT_FDCWD, path.c_str(), /*follow_links=*/false, folder) != 0) {
      ++counts.unreadable_folders;
      continue;
    }
    switch (first_entry_of(fs, folder.get())) {
      case FolderContent::NotEmpty:
        ++counts.non_empty_folders;
        break;
      case FolderContent::Unreadable:
        ++counts.unreadable_folders;
        break;
      case FolderContent::Empty:
        break;
    }
  }
  return counts;
}

}  // namespace tx::copyplan
