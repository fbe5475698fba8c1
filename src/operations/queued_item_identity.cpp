#include "operations/queued_item_identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/file_handle.h"
#include "platform/os_error.h"
#include "platform/path_entry.h"

namespace tx::operations {
using platform::FileHandle;

namespace {

using records::LocalObjectIdentity;

std::string_view final_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void put_little_endian(records::FileId& bytes, std::size_t offset, std::uint64_t value,
                       std::size_t width) {
  for (std::size_t index = 0; index < width; ++index) {
    bytes[offset + index] = static_cast<std::uint8_t>(value >> (8 * index));
  }
}

// Read through a new descriptor for the same object: the generation ioctl
// needs one opened for access, which a link or a special file must not get.
std::uint32_t inode_generation(const FileHandle& object) {
  const std::string self_path = fmt::format("/proc/self/fd/{}", object.get());
  const FileHandle readable(
      ::open(self_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!readable.valid()) return 0;
  long generation = 0;
  if (::ioctl(readable.get(), FS_IOC_GETVERSION, &generation) != 0) return 0;
  return static_cast<std::uint32_t>(generation);
}

std::uint32_t folded_birth_time(const struct statx& info) {
  if ((info.stx_mask & STATX_BTIME) == 0) return 0;
  const auto nanoseconds =
      static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1'000'000'000U + info.stx_btime.tv_nsec;
  return static_cast<std::uint32_t>(nanoseconds ^ (nanoseconds >> 32));
}

// 100-nanosecond ticks since 1601-01-01; earlier times clamp to 0.
std::uint64_t windows_file_time(const struct statx_timestamp& time) {
  constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
  const std::int64_t seconds = time.tv_sec + kSecondsFrom1601To1970;
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10'000'000U + time.tv_nsec / 100;
}

std::uint32_t file_attributes(mode_t mode, bool is_link, bool is_directory, std::string_view name) {
  std::uint32_t attributes = 0;
  if (is_directory) attributes |= records::kFileAttributeDirectory;
  if (is_link) attributes |= records::kFileAttributeReparsePoint;
  if (!is_link && !is_directory && (mode & S_IWUSR) == 0) {
    attributes |= records::kFileAttributeReadonly;
  }
  if (name.starts_with('.') && name != "." && name != "..") {
    attributes |= records::kFileAttributeHidden;
  }
  return attributes;
}

constexpr unsigned kWantedFields =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;

bool readable_kind(const struct statx& info) {
  return S_ISREG(info.stx_mode) || S_ISDIR(info.stx_mode);
}

// A birth time tells a reused inode apart as well as a generation does and
// comes with the look by name, so the generation (which needs the object
// opened) is read only where the file system keeps no birth time.
bool needs_generation(const struct statx& info) {
  return readable_kind(info) && (info.stx_mask & STATX_BTIME) == 0;
}

// `generation` is read for files and folders only.
Result<LocalObjectIdentity> identity_from(const struct statx& info, std::uint32_t generation,
                                          std::string_view path, const std::string& normalized,
                                          int link_fd) {
  const bool is_link = S_ISLNK(info.stx_mode);
  const bool is_directory = S_ISDIR(info.stx_mode) || (is_link && platform::link_names_directory(normalized));
  LocalObjectIdentity identity;
  identity.volume_serial = ::makedev(info.stx_dev_major, info.stx_dev_minor);
  put_little_endian(identity.file_id, 0, info.stx_ino, 8);
  if (readable_kind(info)) put_little_endian(identity.file_id, 8, generation, 4);
  put_little_endian(identity.file_id, 12, folded_birth_time(info), 4);
  // A folder's own size follows its entries and a link's is its target's length;
  // neither says anything about the object, so both count as 0.
  identity.size = S_ISREG(info.stx_mode) ? info.stx_size : 0;
  identity.last_write_time = windows_file_time(info.stx_mtime);
  identity.attributes =
      file_attributes(info.stx_mode, is_link, is_directory, final_name(normalized));
  if (is_link) identity.reparse_tag = records::kReparseTagSymlink;
  const records::LocalObjectKind kind =
      records::classify_local_object(is_directory, identity.reparse_tag);
  identity.object_kind = std::string(json::enum_name(kind));
  if (records::carries_link_target(kind)) {
    Result<std::string> target = platform::read_link_target(link_fd, "");
    if (!target) {
      return platform::fail_os(fmt::format("Cannot read link {}", path), target.error().os_code(),
                               normalized);
    }
    identity.link_target = std::move(*target);
  }
  return identity;
}

// Any object, through a handle that grants no data access: O_PATH opens a
// final link itself, and a FIFO or a device is never opened for reading.
Result<LocalObjectIdentity> inspect_through_path_handle(std::string_view path,
                                                        const std::string& normalized) {
  const FileHandle object(::open(normalized.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!object.valid()) {
    return platform::fail_os("Cannot inspect queued item", errno, normalized);
  }
  struct statx info {};
  if (::statx(object.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kWantedFields, &info) != 0) {
    return platform::fail_os("Cannot identify queued item", errno, normalized);
  }
  const std::uint32_t generation = needs_generation(info) ? inode_generation(object) : 0;
  return identity_from(info, generation, path, normalized, object.get());
}

}  // namespace

Result<LocalObjectIdentity> inspect_queued_item(std::string_view path) {
  const std::string normalized = platform::without_trailing_separators(path);
  // One look by name reads every field from one inode at once. A file or a
  // folder on a file system with birth times is then fully identified; one
  // without them is opened for reading once and everything, the generation
  // included, is read from that one handle. Anything else, or a name that no
  // longer opens as it was seen, takes the way that never opens it for access.
  struct statx seen {};
  if (::statx(AT_FDCWD, normalized.c_str(), AT_SYMLINK_NOFOLLOW, kWantedFields, &seen) != 0) {
    return platform::fail_os("Cannot inspect queued item", errno, normalized);
  }
  if (!readable_kind(seen)) return inspect_through_path_handle(path, normalized);
  if (!needs_generation(seen)) return identity_from(seen, 0, path, normalized, -1);
  const int directory_flag = S_ISDIR(seen.stx_mode) ? O_DIRECTORY : 0;
  const FileHandle object(::open(normalized.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK |
                                                         O_NOCTTY | O_CLOEXEC | directory_flag));
  struct statx info {};
  if (!object.valid() ||
      ::statx(object.get(), "", AT_EMPTY_PATH, kWantedFields, &info) != 0 ||
      (info.stx_mode & S_IFMT) != (seen.stx_mode & S_IFMT)) {
    return inspect_through_path_handle(path, normalized);
  }
  long generation = 0;
  if (::ioctl(object.get(), FS_IOC_GETVERSION, &generation) != 0) generation = 0;
  return identity_from(info, static_cast<std::uint32_t>(generation), path, normalized, -1);
}

}  // namespace tx::operations
