/*
 * Builds the drive bar's answers from the mount table. Both list functions start from the same
 * user drives, and `drive_kind` picks a kind from the file system type first, turning to the
 * disk's sysfs flags only when the type doesn't settle it. Labels come from matching resolved
 * device paths against the label links, while free space is asked of the kernel separately for a
 * single path. Facts that cannot be read turn into empty or default values; only the space call
 * reports an error.
 */
#include "fs/drive_list.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <system_error>

#include "fs/drive_sysfs.h"

namespace tx::fs {
namespace stdfs = std::filesystem;

namespace {

BlockDeviceNumber device_of(const platform::MountEntry& drive) {
  return {drive.device_major, drive.device_minor};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// udev writes unsafe bytes of a label link's name as "\xHH".
std::string unescape_label(std::string_view name) {
  // "USB\x20KEY" becomes "USB KEY": 2 and 0 give 2 * 16 + 0 = 32, a space. An incomplete or
  // non-hex sequence is copied unchanged.
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x') {
      const int high = hex_value(name[i + 2]);
      const int low = hex_value(name[i + 3]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
    }
    out.push_back(name[i]);
  }
  return out;
}

}  // namespace

std::vector<platform::MountEntry> read_user_drives(const DriveSystemPaths& paths) {
  auto table = platform::read_mount_table(paths.mountinfo);
  if (!table) return {};
  return platform::list_user_drives(*table);
}

DriveType drive_kind(const platform::MountEntry& drive, const DriveSystemPaths& paths) {
  switch (platform::classify_file_system(drive.fs_type)) {
    case platform::FileSystemClass::Network:
      return DriveType::Network;
    case platform::FileSystemClass::Optical:
      return DriveType::Cdrom;
    case platform::FileSystemClass::Memory:
      return DriveType::Ramdisk;
    case platform::FileSystemClass::Local:
    case platform::FileSystemClass::Pseudo:  // the overlay root of a container
      break;
  }
  // A disk that sysfs cannot identify counts as not removable, so it ends up as fixed.
  return is_removable_disk(device_of(drive), paths) ? DriveType::Removable : DriveType::Fixed;
}

std::string read_volume_label(const platform::MountEntry& drive, const DriveSystemPaths& paths) {
  // Sources such as "tmpfs" are not paths and have no device node to match.
  if (drive.source.empty() || drive.source.front() != '/') return {};
  std::error_code error;
  // Both sides are fully resolved because the source and the label link may be different symlinks
  // to one device node.
  const stdfs::path device = stdfs::canonical(drive.source, error);
  if (error) return {};
  for (const auto& link : stdfs::directory_iterator(paths.labels, error)) {
    // Each link has its own error, so a dangling link is passed over and the search goes on.
    std::error_code ignored;
    if (stdfs::canonical(link.path(), ignored) == device && !ignored)
      return unescape_label(link.path().filename().string());
  }
  return {};
}

std::vector<DriveInfo> list_drives(const DriveSystemPaths& paths) {
  std::vector<DriveInfo> drives;
  for (const auto& drive : read_user_drives(paths))
    drives.push_back({drive.mount_point, "", 0, 0, drive_kind(drive, paths)});
  return drives;
}

DriveDetailsReply list_drive_details(const DriveSystemPaths& paths) {
  DriveDetailsReply details;
  for (const auto& drive : read_user_drives(paths)) {
    DriveType kind = drive_kind(drive, paths);
    // Comparing with `true` leaves the kind fixed when the rotational flag is unknown.
    if (kind == DriveType::Fixed && is_solid_state_drive(device_of(drive), paths) == true)
      kind = DriveType::Ssd;
    details.insert_or_assign(drive.mount_point, DriveDetail{read_volume_label(drive, paths), kind});
  }
  return details;
}

Result<DriveSpace> read_drive_space(const std::string& letter) {
  struct statvfs info {};
  // The interface gets one text whatever the cause; the kind keeps it.
  const int code = letter.empty() ? ENOENT : ::statvfs(letter.c_str(), &info) == 0 ? 0 : errno;
  if (code != 0)
    return fail(Error::from_errno(code, letter).with_fixed_text("Failed to get space info"));
  // Block counts are in fragment units, with the block size as fallback when that is zero; 1000
  // blocks of 4096 bytes give 4,096,000.
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  return DriveSpace{static_cast<std::uint64_t>(info.f_blocks) * unit,
                    static_cast<std::uint64_t>(info.f_bavail) * unit};
}

}  // namespace tx::fs
