/*
 * Answers a health request in stages: the text is matched to a mounted user drive, the drive is
 * classified, and only removable and fixed disks go on to the health query. The same record passes
 * through all stages, so the media type set here is already in place when the query fills in the
 * rest.
 */
#include "fs/drive_stats.h"

#include "fs/drive_list.h"
#include "fs/drive_sysfs.h"
#include "fs/white_space.h"

namespace tx::fs {
namespace {

std::string media_type_of(DriveType kind, const platform::MountEntry& drive,
                          const DriveSystemPaths& paths) {
  switch (kind) {
    case DriveType::Removable:
      return "Removable";
    case DriveType::Fixed:
    case DriveType::Ssd:
      // `drive_kind` reports solid-state disks as fixed, so the flag is read here; an unknown flag
      // gives "Fixed disk".
      return is_solid_state_drive({drive.device_major, drive.device_minor}, paths) == true
                 ? "SSD"
                 : "Fixed disk";
    case DriveType::Network:
      return "Network";
    case DriveType::Cdrom:
      return "Optical";
    case DriveType::Ramdisk:
    case DriveType::Unknown:
      break;
  }
  return "Unknown";
}

}  // namespace

std::optional<platform::MountEntry> find_drive_for_letter(std::string_view letter,
                                                          const DriveSystemPaths& paths) {
  // "/media/usb//" becomes "/media/usb"; stopping at one character keeps the root.
  std::string_view point = trim_white_space(letter);
  while (point.size() > 1 && point.ends_with('/')) point.remove_suffix(1);
  if (!point.starts_with('/')) return std::nullopt;
  for (auto& drive : read_user_drives(paths))
    if (drive.mount_point == point) return std::move(drive);
  return std::nullopt;
}

DriveStats query_drive_stats(std::string_view letter, DriveHealthQuery& query,
                             const DriveSystemPaths& paths) {
  DriveStats stats;
  const auto drive = find_drive_for_letter(letter, paths);
  if (!drive) {
    // The other texts stay empty here, reliability_status included.
    stats.query_status = "invalid";
    return stats;
  }
  const DriveType kind = drive_kind(*drive, paths);
  stats.media_type = media_type_of(kind, *drive, paths);
  if (kind != DriveType::Removable && kind != DriveType::Fixed) {
    stats.query_status = "unsupported";
    stats.reliability_status = "unsupported";
    return stats;
  }
  query.run(drive->mount_point, stats);
  return stats;
}

}  // namespace tx::fs
