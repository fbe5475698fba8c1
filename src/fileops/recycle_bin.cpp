/*
 * Finds the volume a path lies on, checks that a trash can be used there, and reads that volume's
 * policy from a JSON file in the config folder. The query runs these as two traced steps, the
 * second looking up the root and UUID found by the first. System access goes through the functions
 * in RecycleBinSystem. An unusable volume is an error, whereas missing or unreadable settings just
 * leave the policy empty.
 */
#include "fileops/recycle_bin.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <map>
#include <utility>

#include "json/json.h"
#include "platform/file_handle.h"
#include "platform/trash.h"

namespace tx::fileops {
namespace {

// One volume's entry; each value is checked on its own, so a bad one does
// not take the other with it.
struct StoredVolumePolicy {
  std::optional<json::Value> max_capacity;
  std::optional<json::Value> nuke_on_delete;
};

// An absent value and one that does not convert give the same answer: not set.
std::optional<std::uint32_t> stored_u32(const std::optional<json::Value>& value) {
  if (!value) return std::nullopt;
  auto number = json::try_from_value<std::uint32_t>(*value);
  if (!number) return std::nullopt;
  return *number;
}

using StoredPolicies = std::map<std::string, json::Value, std::less<>>;

// Entries stay raw JSON values here and are converted on lookup, so a malformed entry for one
// volume does not spoil the others.
std::optional<StoredPolicies> read_stored_policies(const std::filesystem::path& config_dir) {
  const platform::FileHandle file(
      ::open((config_dir / kRecycleBinSettingsName).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  const auto text = platform::read_all(file.get());
  if (!text) return std::nullopt;
  try {
    return json::from_text<StoredPolicies>(*text);
  } catch (const json::Error&) {
    return std::nullopt;
  }
}

}  // namespace
}  // namespace tx::fileops

// Must stand outside the anonymous namespace, after the struct and before entry_for() converts to
// it, since a specialization has to be declared before its first use.
template <>
struct tx::json::RecordTraits<tx::fileops::StoredVolumePolicy> {
  using R = tx::fileops::StoredVolumePolicy;
  static constexpr std::string_view name = "StoredVolumePolicy";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      optional("MaxCapacity", &R::max_capacity),
      optional("NukeOnDelete", &R::nuke_on_delete),
  };
};

namespace tx::fileops {

RecycleBinSystem system_recycle_bin(std::optional<std::filesystem::path> config_dir) {
  return RecycleBinSystem{
      .mounts = [] { return platform::read_mount_table(); },
      .uuid = [](const platform::MountEntry& mount) { return platform::file_system_uuid(mount); },
      .usable_trash = [](const platform::ItemVolume& volume) -> Result<void> {
        // Only success or failure counts; the trash that was found is discarded.
        const platform::TrashEnvironment environment = TX_TRY(platform::current_trash_environment());
        TX_TRY(platform::find_trash(volume, environment));
        return {};
      },
      .config_dir = std::move(config_dir),
  };
}

Result<RecycleBinVolume> resolve_recycle_bin_volume(std::string_view path,
                                                    const RecycleBinSystem& system) {
  const auto root_unavailable = [path] {
    return fail_text(ErrorKind::NotFound, fmt::format("Recycle Bin root is unavailable for {}", path));
  };
  auto mounts = system.mounts();
  if (!mounts) return root_unavailable();
  auto volume = platform::locate_item_volume(path, *mounts);
  if (!volume) {
    const Error& error = volume.error();
    // Without a system error code there is no system text to show, so this reads the same as a
    // mount table that could not be read.
    if (error.os_code() == 0) return root_unavailable();
    return fail(Error(error).with_fixed_text(
        fmt::format("Recycle Bin is unavailable for {}: {}", path, error.os_text())));
  }
  const std::string& root = volume->mount.mount_point;
  if (auto trash = system.usable_trash(*volume); !trash) {
    return fail(Error(trash.error())
                    .with_fixed_text(fmt::format("Recycle Bin volume is unavailable for {}: {}",
                                                 root, trash.error().text())));
  }
  // `uuid` may be left empty in `system`; the settings are then looked up by root alone.
  return RecycleBinVolume{root, system.uuid ? system.uuid(volume->mount) : std::nullopt};
}

RecycleBinPolicy read_recycle_bin_policy(const std::optional<std::filesystem::path>& config_dir,
                                         const RecycleBinVolume& volume) {
  if (!config_dir) return {};
  const std::optional<StoredPolicies> stored = read_stored_policies(*config_dir);
  if (!stored) return {};
  const auto entry_for = [&](std::string_view key) -> std::optional<StoredVolumePolicy> {
    const auto found = stored->find(key);
    if (found == stored->end()) return std::nullopt;
    auto entry = json::try_from_value<StoredVolumePolicy>(found->second);
    if (!entry) return std::nullopt;
    return std::move(*entry);
  };
  std::optional<StoredVolumePolicy> entry = entry_for(volume.root);
  // Tried when the root has no entry or one that does not convert. The two are never merged: a
  // root entry holding one value is not completed from the UUID's.
  if (!entry && volume.uuid) entry = entry_for(*volume.uuid);
  if (!entry) return {};
  return {stored_u32(entry->max_capacity), stored_u32(entry->nuke_on_delete)};
}

Result<RecycleBinVolumeSettings> query_recycle_bin_volume_settings(std::string_view path,
                                                                   DeletePreparationTrace* trace,
                                                                   const RecycleBinSystem& system) {
  const RecycleBinVolume volume = TX_TRY(run_delete_preparation_step(
      trace, DeletePreparationStep::VolumeIdentity,
      [&] { return resolve_recycle_bin_volume(path, system); }));
  // An empty policy is a success, so this step does not fail over the settings file.
  const RecycleBinPolicy policy = TX_TRY(run_delete_preparation_step(
      trace, DeletePreparationStep::RecyclePolicy,
      [&]() -> Result<RecycleBinPolicy> { return read_recycle_bin_policy(system.config_dir, volume); }));
  RecycleBinVolumeSettings settings{.volume_root = volume.root,
                                    .nuke_on_delete = policy.nuke_on_delete.value_or(0) != 0};
  // Widened before multiplying: 4096 MiB is 4294967296 bytes, one more than 32 bits hold. A stored
  // 0 sets a limit of 0 bytes; an absent value leaves the field at its default.
  if (policy.max_capacity_mib)
    settings.capacity_limit_bytes = std::uint64_t{*policy.max_capacity_mib} * 1024 * 1024;
  return settings;
}

}  // namespace tx::fileops
