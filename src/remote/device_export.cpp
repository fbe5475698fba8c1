/*
 * Copies one device file into a new private folder and returns the local path. An export makes
 * sure of the root, sweeps old folders once per process, makes its own folder, binds the item,
 * takes an admission if there is a registry, copies, and then checks what the folder holds. Once
 * the folder exists, each failure passes through one helper that tries to remove it, so a new
 * early return must do the same. The test overrides are shared between threads and guarded by one
 * lock.
 */
#include "remote/device_export.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <random>

#include "fileops/file_data_copy.h"
#include "fileops/item_tree_removal.h"
#include "operations/operation_registry.h"
#include "platform/file_name_rule.h"
#include "platform/os_error.h"
#include "platform/private_temp.h"
#include "remote/device_binding.h"
#include "remote/device_paths.h"

namespace tx::remote {
namespace {

// Both the folder names and the stale sweep use this prefix; after a change to it, folders made
// under the old one are no longer swept.
constexpr std::string_view kExportFolderPrefix = "device-export-";

// One generator per thread, so no lock is needed; two draws of the random device are combined into
// its 64-bit seed.
std::mt19937_64& thread_random() {
  thread_local std::mt19937_64 generator([] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }());
  return generator;
}

struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};
using FolderListing = std::unique_ptr<DIR, CloseFolder>;

std::mutex export_root_lock;
std::optional<std::filesystem::path> export_root_override;
DeviceExportSeams export_seams;

// Returns a copy so that a seam runs after the lock is released; one that sets seams itself would
// otherwise block on the mutex.
DeviceExportSeams current_seams() {
  std::lock_guard lock(export_root_lock);
  return export_seams;
}
std::once_flag stale_sweep_once;

Result<std::filesystem::path> export_root_folder() {
  {
    std::lock_guard lock(export_root_lock);
    if (export_root_override) return *export_root_override;
  }
  return TX_TRY(platform::private_temp_folder()) / std::string(kDeviceExportRootName);
}

std::unexpected<Error> os_failure_text(std::string_view phrase, int code, const std::string& path) {
  return fail(Error::from_errno(code, path).with_fixed_text(fmt::format("{}: {}", phrase, platform::os_error_text(code))));
}

// The root is private like the temporary folder around it; a link or
// another user's folder in its place is refused.
Result<std::filesystem::path> ensure_export_root() {
  auto root = export_root_folder();
  if (!root) return fail(Error::with_text(root.error().kind(),
                                          fmt::format("Failed to create portable export root: {}", root.error().text())));
  std::error_code made;
  // The error is left unread because the mkdir below fails in turn if the parent is not there.
  std::filesystem::create_directories(root->parent_path(), made);
  // An existing entry is accepted here whatever it is, and the check that follows decides whether
  // it may serve as the root.
  if (::mkdir(root->c_str(), 0700) != 0 && errno != EEXIST)
    return os_failure_text("Failed to create portable export root", errno, root->string());
  if (auto checked = platform::check_private_folder(*root); !checked)
    return fail(Error::with_text(checked.error().kind(),
                                 fmt::format("Failed to create portable export root: {}", checked.error().text())));
  return *root;
}

// Both parts are padded to 16 hex digits, so names have one length and sort by time: 255
// nanoseconds gives 00000000000000ff. A clock set before 1970 counts as 0.
std::string export_folder_name() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const std::uint64_t time_part = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return fmt::format("{}{:016x}-{:016x}", kExportFolderPrefix, time_part, thread_random()());
}

// mkdir tests and claims the name in one step, so a returned folder was made by this call. Only a
// name already taken leads to another of the 16 tries; other errors end the search at once.
Result<std::filesystem::path> make_export_folder(const std::filesystem::path& root) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto seams = current_seams();
    std::filesystem::path folder = root / (seams.folder_name ? seams.folder_name() : export_folder_name());
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno != EEXIST) return os_failure_text("Failed to create export directory", errno, folder.string());
  }
  return fail_text(ErrorKind::Exists, "Failed to allocate a unique portable export directory");
}

// The failure's text, with the removal's own failure after it.
Error remove_temporary_export(const std::filesystem::path& folder, Error failure) {
  struct stat info {};
  // If the folder cannot be looked up, no removal is tried and the first failure goes back as it
  // is.
  if (::lstat(folder.c_str(), &info) != 0) return failure;
  const auto seams = current_seams();
  auto removed = seams.remove_folder ? seams.remove_folder(folder.string()) : fileops::remove_item_tree(folder.string());
  // The kind stays that of the first failure, so a cancelled export still reads as cancelled when
  // its cleanup fails; the cleanup's cause is added to the text.
  if (!removed) {
    const int code = removed.error().os_code();
    std::string text = fmt::format("{}. Temporary export cleanup failed at {}: {}", failure.text(), folder.string(),
                                   code != 0 ? platform::os_error_text(code) : removed.error().text());
    return Error::with_text(failure.kind(), std::move(text));
  }
  return failure;
}

// The folder must hold exactly the one regular file the copy wrote.
Result<std::string> verify_export(const std::filesystem::path& folder) {
  const auto inspect_failure = [&](int code) {
    return os_failure_text("Failed to inspect portable item export", code, folder.string());
  };
  FolderListing listing(::opendir(folder.c_str()));
  if (!listing) return inspect_failure(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return inspect_failure(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (names.size() != 1)
    return fail_text(ErrorKind::Invalid,
                     fmt::format("Portable item export produced {} entries; expected exactly one file", names.size()));
  if (!platform::is_valid_file_name(names.front()))
    return fail_text(ErrorKind::Invalid, "Portable item export escaped its temporary directory");
  const std::filesystem::path file = folder / names.front();
  struct stat info {};
  // Looked up through the open folder and without following links, so a link counts as itself and
  // fails the regular-file test.
  if (::fstatat(dirfd(listing.get()), names.front().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
    return inspect_failure(errno);
  if (!S_ISREG(info.st_mode))
    return fail_text(ErrorKind::Invalid, "Portable item export did not produce a regular contained file");
  return file.string();
}

Result<void> copy_into_export(DeviceProvider& provider, const DeviceItem& item, const std::filesystem::path& target) {
  auto reader = provider.open_read(item.uri, {});
  if (!reader) return fail(reader.error());
  const fileops::StreamRead read = [&](std::span<std::byte> buffer) { return (*reader)->read(buffer); };
  // The gate answers false each time it is asked, so an export is not stopped through it.
  const fileops::CopyGate never_stop = [](std::uint64_t) { return false; };
  // Private like its folder: the copy may be anything of the user's phone.
  return fileops::write_streamed_file(target.string(), 0600, read, never_stop, item.modified,
                                     (*reader)->descriptor());
}

}  // namespace

// Draws 128 bits from the same per-thread generator as the folder names; the prefix is written out
// here and does not follow the constant.
std::string make_random_token() {
  auto& random = thread_random();
  const std::uint64_t high = random();
  const std::uint64_t low = random();
  return fmt::format("device-export-{:016x}{:016x}", high, low);
}

void set_device_export_root_for_testing(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(export_root_lock);
  export_root_override = std::move(root);
}

void set_device_export_seams_for_testing(DeviceExportSeams seams) {
  std::lock_guard lock(export_root_lock);
  export_seams = std::move(seams);
}

void remove_stale_device_exports(const std::filesystem::path& root, std::chrono::system_clock::time_point now) {
  // A root that cannot be opened ends the sweep quietly, and the export that started it goes on.
  FolderListing listing(::opendir(root.c_str()));
  if (!listing) return;
  // Whole seconds, as the folder's change time is compared: with now at 100000 s the cutoff is
  // 13600, so a folder of 13600 goes and one of 13601 stays.
  const auto cutoff = std::chrono::duration_cast<std::chrono::seconds>(
                          (now - kStaleDeviceExportAge).time_since_epoch())
                          .count();
  // Names are gathered first and removed after the loop, so the folder is not changed by this
  // sweep while readdir is still walking it.
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(kExportFolderPrefix)) continue;
    struct stat info {};
    if (::fstatat(dirfd(listing.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (info.st_mtim.tv_sec <= cutoff) stale.emplace_back(name);
  }
  // Another run may remove the same folder first; that is no failure.
  for (const auto& name : stale) (void)fileops::remove_item_tree((root / name).string());
}

Result<std::string> export_device_item_to_local(DeviceProvider& provider, operations::OperationRegistry* registry,
                                                std::string_view path, const std::string& op_id) {
  const std::filesystem::path root = TX_TRY(ensure_export_root());
  // Runs before this export's folder is made; exports starting at the same time wait in call_once
  // until the sweep is done.
  std::call_once(stale_sweep_once, [&] { remove_stale_device_exports(root, std::chrono::system_clock::now()); });
  const std::filesystem::path folder = TX_TRY(make_export_folder(root));
  auto item = bind_device_item(provider, path);
  if (!item)
    return fail(remove_temporary_export(
        folder, Error::with_text(item.error().kind(),
                                 fmt::format("Failed to bind source shell item: {}", item.error().text()))));
  // A folder would be copied whole only to be refused afterwards.
  if (item->is_dir)
    return fail(remove_temporary_export(
        folder, Error::with_text(ErrorKind::Invalid, "Portable item export did not produce a regular contained file")));
  // The device supplies this name and it becomes the last part of the target path, so it must pass
  // the rule before the join below.
  if (!platform::is_valid_file_name(item->name))
    return fail(remove_temporary_export(
        folder, Error::with_text(ErrorKind::Invalid, "Portable item export escaped its temporary directory")));
  // Declared outside the block so that an admission taken there lasts until the function returns,
  // over both the copy and the check.
  std::optional<operations::OperationAdmission> admission;
  if (registry != nullptr) {
    auto admitted = operations::acquire_operation_admission(*registry, op_id, "device_copy",
                                                            operations::OperationPhase::Executing);
    if (!admitted) return fail(remove_temporary_export(folder, admitted.error()));
    admission.emplace(std::move(*admitted));
  }
  if (auto copied = copy_into_export(provider, *item, folder / item->name); !copied) {
    Error failure = copied.error().kind() == ErrorKind::Cancelled
                        ? Error::with_text(ErrorKind::Cancelled, "Export cancelled")
                        : Error::with_text(copied.error().kind(), fmt::format("Failed to export device item: {}",
                                                                              describe_device_failure(copied.error())));
    return fail(remove_temporary_export(folder, std::move(failure)));
  }
  auto verified = verify_export(folder);
  if (!verified) return fail(remove_temporary_export(folder, verified.error()));
  return std::move(*verified);
}

}  // namespace tx::remote
