// The drives of the drive bar: mounted file systems that a user works with,
// each named by its mount point, with their kind, label and space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fs/drive_records.h"
#include "fs/drive_system_paths.h"
#include "platform/mount_table.h"

namespace tx::fs {

// The user drives of the mount table, sorted by mount point; none when the
// table cannot be read.
std::vector<platform::MountEntry> read_user_drives(const DriveSystemPaths& paths);

// The kind as `get_drives` reports it ("ssd" never appears here).
DriveType drive_kind(const platform::MountEntry& drive, const DriveSystemPaths& paths);

// The volume label from the label links; empty when unknown.
std::string read_volume_label(const platform::MountEntry& drive, const DriveSystemPaths& paths);

// Body of `get_drives`: kinds only, no volume is read.
std::vector<DriveInfo> list_drives(const DriveSystemPaths& paths = {});

// Body of `get_drive_details`: label and kind (a fixed solid-state disk is
// "ssd") of every drive.
DriveDetailsReply list_drive_details(const DriveSystemPaths& paths = {});

// Body of `get_drive_space`: total bytes and bytes free for this user of the
// file system holding `letter` (a mount point or any folder on it).
using DriveSpace = std::pair<std::uint64_t, std::uint64_t>;
Result<DriveSpace> read_drive_space(const std::string& letter);

}  // namespace tx::fs
