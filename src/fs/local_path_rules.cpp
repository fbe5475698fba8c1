/*
 * Classifies a path by probing the file system: its metadata first, then whether the folder, or a
 * file's parent, can be listed. Errors from these probes pass through one helper, which picks
 * between a plain refusal and one that signing in may cure by consulting the mount table. Share
 * paths are first turned into their mounted folder and then take the same route.
 */
#include "fs/local_path_rules.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/file_handle.h"
#include "platform/mount_table.h"
#include "platform/path_forms.h"

namespace tx::fs {
namespace {

constexpr std::array kAuthenticationErrors = {EACCES, ENOKEY, EKEYEXPIRED, EKEYREJECTED};

bool names_nothing(int error) { return error == ENOENT || error == ENOTDIR; }

// True when `root` is `path` or one of its leading whole components.
bool is_mount_point_of(std::string_view root, std::string_view path) {
  if (root == "/") return true;
  // The character after the prefix must end a component: "/mnt/a" covers "/mnt/a/b" but not
  // "/mnt/ab".
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}


std::string parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // After trailing slashes are dropped, "/a/b/" gives "/a" and "/a" gives "/"; the root itself and
  // a text without a slash give an empty string.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return {};
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

}  // namespace

bool is_authentication_error(const Error& error) {
  return std::find(kAuthenticationErrors.begin(), kAuthenticationErrors.end(), error.os_code()) !=
         kAuthenticationErrors.end();
}

bool lies_on_network_mount(std::string_view path, const std::vector<platform::MountEntry>& table) {
  const platform::MountEntry* covering = nullptr;
  for (const platform::MountEntry& entry : table) {
    if (!is_mount_point_of(entry.mount_point, path)) continue;
    // Every candidate is a prefix of the same path, so the longer one is the deeper one. For
    // "/mnt/a/x", "/mnt/a" (6) beats "/" (1); >= lets a later entry of equal length win.
    if (covering == nullptr || entry.mount_point.size() >= covering->mount_point.size()) {
      covering = &entry;
    }
  }
  return covering != nullptr &&
         platform::classify_file_system(covering->fs_type) == platform::FileSystemClass::Network;
}

bool is_network_path(std::string_view path) {
  const auto table = platform::read_mount_table();
  // A mount table that can't be read counts as not a network path, so a refusal is then reported
  // as Inaccessible.
  return table && lies_on_network_mount(path, *table);
}

NavigationTargetKind classify_navigation_target(
    std::string_view path, const ItemFileSystem& fs,
    const std::function<bool(std::string_view)>& is_network) {
  // Absolute means rooted here; a NUL would cut the path short in the kernel.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    return NavigationTargetKind::Invalid;
  }
  const auto refused = [&](int error) {
    // The error code is tested first, so the network probe runs only for errors that a sign-in
    // could cure.
    const bool sign_in_cures =
        is_authentication_error(Error::from_errno(error)) &&
        is_network(path);
    return sign_in_cures ? NavigationTargetKind::AuthenticationRequired
                         : NavigationTargetKind::Inaccessible;
  };
  const auto can_list = [&fs](const std::string& folder) {
    platform::FileHandle handle;
    return fs.open_directory(AT_FDCWD, folder.c_str(), handle);
  };

  const std::string working = platform::to_extended_length_path(path);
  struct statx info {};
  // Links are followed, so a link to a folder counts as a folder and a dangling link as Missing.
  if (const int error = fs.stat_at(AT_FDCWD, working.c_str(), /*follow_links=*/true, info)) {
    return names_nothing(error) ? NavigationTargetKind::Missing : refused(error);
  }
  if (S_ISDIR(info.stx_mode)) {
    const int error = can_list(working);
    return error == 0 ? NavigationTargetKind::Directory : refused(error);
  }
  // Devices, sockets and pipes are neither a folder nor a file to open.
  if (!S_ISREG(info.stx_mode)) return NavigationTargetKind::Invalid;
  const std::string parent = parent_folder(working);
  if (parent.empty()) return NavigationTargetKind::Inaccessible;
  // Only the parent folder is opened; a file whose own permissions forbid reading is still
  // classified as File.
  const int error = can_list(parent);
  return error == 0 ? NavigationTargetKind::File : refused(error);
}

NavigationTargetKind classify_navigation_target_or_share(
    std::string_view path, const std::function<std::optional<std::string>(std::string_view)>& mounted) {
  if (!platform::unc_share_uri(path)) return classify_navigation_target(path);
  const auto folder = mounted(path);
  // Without a mounted folder there is nothing to classify, so the sign-in answer is returned
  // directly.
  return folder ? classify_navigation_target(*folder) : NavigationTargetKind::AuthenticationRequired;
}

}  // namespace tx::fs
