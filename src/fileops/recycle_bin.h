// Whether the Trash of a selected item's volume will take it, and how large
// the user lets it grow. The volume is the mount whose point is the longest
// one over the item's real folder; its policy comes from "recycle-bin.json"
// in the configuration directory, read afresh on every lookup and never
// written:
//
//   {"/media/usb": {"MaxCapacity": 2048, "NukeOnDelete": 0},
//    "0f3c…-uuid": {"NukeOnDelete": 1}}
//
// An entry is found by mount point first, then by the file system's UUID.
// A missing or damaged file or entry, or a value that is not a 32-bit
// unsigned integer, counts as not set: no limit, not disabled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileops/delete_preparation.h"
#include "platform/mount_table.h"
#include "platform/trash_volume.h"

namespace tx::fileops {

inline constexpr std::string_view kRecycleBinSettingsName = "recycle-bin.json";

struct RecycleBinVolumeSettings {
  std::optional<std::uint64_t> capacity_limit_bytes;  // MaxCapacity MiB in bytes
  std::string volume_root;                           // the mount point
  bool nuke_on_delete = false;
  friend bool operator==(const RecycleBinVolumeSettings&, const RecycleBinVolumeSettings&) = default;
};

// The volume of one item as the policy is keyed.
struct RecycleBinVolume {
  std::string root;                 // mount point
  std::optional<std::string> uuid;  // the file system's, when it has one
  friend bool operator==(const RecycleBinVolume&, const RecycleBinVolume&) = default;
};

// The two values of one volume's entry, each absent unless stored as a
// 32-bit unsigned integer.
struct RecycleBinPolicy {
  std::optional<std::uint32_t> max_capacity_mib;
  std::optional<std::uint32_t> nuke_on_delete;
  friend bool operator==(const RecycleBinPolicy&, const RecycleBinPolicy&) = default;
};

// What the lookup asks of the system; tests replace parts of it.
struct RecycleBinSystem {
  std::function<Result<std::vector<platform::MountEntry>>()> mounts;
  std::function<std::optional<std::string>(const platform::MountEntry&)> uuid;
  // Whether the item's volume has a usable trash (finding or making it).
  std::function<Result<void>(const platform::ItemVolume&)> usable_trash;
  // Where "recycle-bin.json" lives; none when no configuration folder is known.
  std::optional<std::filesystem::path> config_dir;
};

// This process's mounts, udev's UUIDs and the current user's trash.
RecycleBinSystem system_recycle_bin(std::optional<std::filesystem::path> config_dir);

// The root and UUID of the item's volume. Fails with "Recycle Bin is
// unavailable for {path}: {error}" when the item's folder cannot be
// resolved, "Recycle Bin root is unavailable for {path}" when no mount
// holds it, and "Recycle Bin volume is unavailable for {root}: {error}"
// when the volume has no trash that can take the item.
Result<RecycleBinVolume> resolve_recycle_bin_volume(std::string_view path,
                                                    const RecycleBinSystem& system);

// The stored policy of a volume. Never fails.
RecycleBinPolicy read_recycle_bin_policy(const std::optional<std::filesystem::path>& config_dir,
                                         const RecycleBinVolume& volume);

// Both halves as the timed steps "volume_identity" and "recycle_policy" of
// the delete's trace; cancelled when either step is.
Result<RecycleBinVolumeSettings> query_recycle_bin_volume_settings(std::string_view path,
                                                                   DeletePreparationTrace* trace,
                                                                   const RecycleBinSystem& system);

}  // namespace tx::fileops
