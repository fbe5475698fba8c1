/*
 * Moves an item into a trash folder picked by device, so that a rename is enough and no data is
 * copied. move_to_trash locates the item's volume, has find_trash choose and prepare the home or
 * volume trash, and builds the info text once. It then tries names in turn: creating the info file
 * reserves a name, and the rename that follows fills it. When a step after the reservation fails,
 * the info file is dropped again.
 */
#include "platform/trash.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/durable_write.h"
#include "platform/file_handle.h"

namespace tx::platform {
namespace {

constexpr int kTrashFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kInfoSuffix = ".trashinfo";
// NAME.trashinfo must still fit in one file name.
constexpr std::size_t kNameMax = 255 - kInfoSuffix.size();
// Far more than any trash holds under one name; ends a loop that only a
// file system answering "exists" to everything could keep going.
constexpr unsigned kMaxNameTries = 100000;

// An unset, empty or relative value counts as absent, so the caller falls through to its next
// source.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// Makes `name` under `at` when missing and opens it, refusing a link and a
// folder of another user: a trash folder someone else prepared could be
// read by them.
Result<FileHandle> open_private_folder(int at, const std::string& name, const std::string& path,
                                       uid_t uid) {
  // EEXIST is no failure: the open and the owner check below decide whether what already stands
  // under the name can be used.
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno(errno, path);
  FileHandle folder(::openat(at, name.c_str(), kTrashFolderFlags));
  if (!folder.valid()) return fail_errno(errno, path);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return fail_errno(errno, path);
  if (info.st_uid != uid)
    return fail_text(ErrorKind::Denied, fmt::format("{} belongs to another user", path));
  return folder;
}

// The trash folder at `path` with its files/ and info/.
Result<TrashDirectory> prepare_trash(const std::string& parent, const std::string& name,
                                     std::string top_dir, uid_t uid) {
  FileHandle parent_folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_folder.valid()) return fail_errno(errno, parent);
  const std::string path = (std::filesystem::path(parent) / name).string();
  const FileHandle trash = TX_TRY(open_private_folder(parent_folder.get(), name, path, uid));
  TX_TRY(open_private_folder(trash.get(), "files", path + "/files", uid));
  TX_TRY(open_private_folder(trash.get(), "info", path + "/info", uid));
  // Read before top_dir is moved from below; an empty top_dir is what marks the home trash.
  const bool home = top_dir.empty();
  return TrashDirectory{path, std::move(top_dir), home};
}

// The device of the nearest folder of `path` that exists.
std::optional<dev_t> device_near(std::filesystem::path path) {
  // Climbs until stat succeeds: when nothing exists below /home/u, /home/u/.local/share/Trash
  // yields the device of /home/u, where the missing folders would be made. Once only "/" or an
  // empty path is left there is no parent to try, and the answer is empty.
  for (;;) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info.st_dev;
    if (!path.has_relative_path()) return std::nullopt;
    path = path.parent_path();
  }
}

Result<TrashDirectory> volume_trash(const std::string& top, uid_t uid) {
  const std::string uid_text = std::to_string(uid);
  const std::string admin = (std::filesystem::path(top) / ".Trash").string();
  struct stat info {};
  // lstat keeps a link named .Trash from being accepted, and the sticky bit keeps users from
  // removing each other's entries. If the shared folder can't be prepared, the user's own is
  // tried: for uid 1000, .Trash/1000 first, then .Trash-1000.
  if (::lstat(admin.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
    if (auto shared = prepare_trash(admin, uid_text, top, uid)) return shared;
  }
  return prepare_trash(top, ".Trash-" + uid_text, top, uid);
}

// Number 1 gives the base alone, number 2 adds ".2". The base is shortened, not the suffix: ".12"
// takes 3 of the 245 bytes and leaves 242 for the base.
std::string candidate_name(std::string_view base, unsigned number) {
  const std::string suffix = number == 1 ? std::string() : fmt::format(".{}", number);
  std::size_t keep = std::min(base.size(), kNameMax - suffix.size());
  // Cut at a character boundary so the name stays UTF-8 if it was.
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
    --keep;
  return std::string(base.substr(0, keep)) + suffix;
}

std::string path_in_folder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

}  // namespace


Result<TrashEnvironment> current_trash_environment() {
  const uid_t uid = ::getuid();
  if (auto data_home = absolute_variable("XDG_DATA_HOME")) return TrashEnvironment{*data_home, uid};
  std::optional<std::filesystem::path> home = absolute_variable("HOME");
  // The user database is asked only when HOME gave nothing. getpwuid_r returns 0 with a null
  // result for an unknown uid, so both are tested.
  if (!home) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      home = std::filesystem::path(found->pw_dir);
  }
  if (!home) return fail_text(ErrorKind::NotFound, "unknown path");
  return TrashEnvironment{*home / ".local" / "share", uid};
}

Result<TrashDirectory> find_trash(const ItemVolume& volume, const TrashEnvironment& environment) {
  struct stat folder {};
  if (::stat(volume.real_folder.c_str(), &folder) != 0) return fail_errno(errno, volume.real_folder);
  const std::filesystem::path home_trash = environment.data_home / "Trash";
  // A rename can't cross devices, so the home trash serves only items on its own device. An empty
  // answer from device_near equals no device and leads to the volume trash.
  if (device_near(home_trash) == folder.st_dev) {
    // prepare_trash opens its parent and creates only the folders below it, so the data folder has
    // to exist first.
    TX_TRY(platform::create_directories(environment.data_home));
    return prepare_trash(environment.data_home.string(), "Trash", {}, environment.uid);
  }
  return volume_trash(volume.mount.mount_point, environment.uid);
}

// Works on bytes, so "é" in UTF-8 becomes %C3%A9. A newline becomes %0A and can't break the
// line-based info file, and "%" itself becomes %25, which keeps decoding unambiguous.
std::string percent_encode_trash_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                       c == '~' || c == '/';
    if (plain) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string trash_info_text(std::string_view encoded_path, const std::tm& local_time) {
  // tm_year counts from 1900 and tm_mon from 0: 124 and 0 print as 2024-01.
  return fmt::format("[Trash Info]\nPath={}\nDeletionDate={:04}-{:02}-{:02}T{:02}:{:02}:{:02}\n",
                     encoded_path, local_time.tm_year + 1900, local_time.tm_mon + 1,
                     local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
}

Result<TrashedItem> move_to_trash(std::string_view item, const std::vector<MountEntry>& mounts,
                                  const TrashEnvironment& environment) {
  const ItemVolume volume = TX_TRY(locate_item_volume(item, mounts));
  TrashDirectory trash = TX_TRY(find_trash(volume, environment));
  std::string original = path_in_folder(volume.real_folder, volume.name);
  // The home trash records absolute paths; a volume trash records them from
  // its top, so the volume can be mounted elsewhere later.
  std::string_view recorded = original;
  // With top /mnt/usb, 9 characters go from /mnt/usb/docs/a.txt and leave docs/a.txt; the top "/"
  // already is the slash, so 1 goes. The path must lie under top_dir for this to hold.
  if (!trash.home) recorded.remove_prefix(trash.top_dir == "/" ? 1 : trash.top_dir.size() + 1);
  std::tm local{};
  const std::time_t now = std::time(nullptr);
  ::localtime_r(&now, &local);
  const std::string info_text = trash_info_text(percent_encode_trash_path(recorded), local);

  // With a trailing slash the system would take the name for a folder, and a link to a folder
  // could not be moved as the link itself.
  std::string source(item);
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  FileHandle info_folder(::open((trash.path + "/info").c_str(), kTrashFolderFlags));
  if (!info_folder.valid()) return fail_errno(errno, trash.path + "/info");
  FileHandle files_folder(::open((trash.path + "/files").c_str(), kTrashFolderFlags));
  if (!files_folder.valid()) return fail_errno(errno, trash.path + "/files");

  for (unsigned number = 1; number <= kMaxNameTries; ++number) {
    std::string name = candidate_name(volume.name, number);
    const std::string info_name = name + std::string(kInfoSuffix);
    // O_EXCL makes creation the reservation: of two callers wanting one name, one gets it and the
    // other goes on to the next number.
    FileHandle info(::openat(info_folder.get(), info_name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST) continue;
      return fail_errno(errno, trash.path + "/info/" + info_name);
    }
    const auto drop_info = [&] { ::unlinkat(info_folder.get(), info_name.c_str(), 0); };
    if (auto written = write_all(info.get(), info_text); !written) {
      drop_info();
      return fail(std::move(written).error());
    }
    // Closed before the item moves, because some file systems report a failed write only at close.
    if (auto closed = info.close(); !closed) {
      drop_info();
      return fail(std::move(closed).error());
    }
    // RENAME_NOREPLACE protects an entry in files/ that has no info file: the rename then fails
    // with EEXIST and the next number is tried.
    if (::renameat2(AT_FDCWD, source.c_str(), files_folder.get(), name.c_str(), RENAME_NOREPLACE) ==
        0)
      return TrashedItem{std::move(trash), std::move(name), std::move(original)};
    // Saved first, as the unlink in drop_info may overwrite errno.
    const int error = errno;
    drop_info();
    if (error != EEXIST) return fail_errno(error, source);
  }
  return fail_text(ErrorKind::Exists, fmt::format("No free name in {} for {}", trash.path, item));
}

Result<TrashedItem> move_to_trash(std::string_view item) {
  const std::vector<MountEntry> mounts = TX_TRY(read_mount_table());
  const TrashEnvironment environment = TX_TRY(current_trash_environment());
  return move_to_trash(item, mounts, environment);
}

}  // namespace tx::platform
