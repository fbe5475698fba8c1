/*
 * Turns the kernel's mountinfo text into entries and picks those to show as drives. Each line is
 * split at blanks before its fields are unescaped, because an escaped blank inside a mount point
 * must not split it. The choice of drives then rests on the class of the file system type, the
 * device's major number and the mount point. Table order matters throughout: a later line for a
 * mount point replaces or removes what an earlier one set.
 */
#include "platform/mount_table.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>

#include "platform/file_handle.h"

namespace tx::platform {
namespace {

// mountinfo escapes blank, tab, line feed and backslash as three octal digits.
std::string unescape_octal(std::string_view text) {
  // Digits 8 and 9 are excluded, so a backslash not followed by three octal digits is copied as an
  // ordinary character.
  const auto is_octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) &&
        is_octal(text[i + 2]) && is_octal(text[i + 3])) {
      // For "\040" this is 0*64 + 4*8 + 0 = 32, a blank. The loop's own increment then steps past
      // the fourth character.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Runs of blanks count as one separator, so no field is ever empty. The views point into the line
// and are valid as long as its text is.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    while (start < line.size() && line[start] == ' ') ++start;
    if (start >= line.size()) break;
    std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

// Splits "8:1" into major 8 and minor 1. A false return may leave the entry partly filled, so the
// caller drops it.
bool parse_device(std::string_view text, MountEntry& entry) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto major = std::from_chars(text.data(), text.data() + colon, entry.device_major);
  const auto minor =
      std::from_chars(text.data() + colon + 1, text.data() + text.size(), entry.device_minor);
  return major.ec == std::errc() && minor.ec == std::errc();
}

// Compares whole items between commas: "ro" is not found in "rw,errors=remount-ro". The loop
// admits start == size, so an empty last item is compared too, and ends once start passes the
// size.
bool has_option(std::string_view options, std::string_view option) {
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find(',', start);
    if (end == std::string_view::npos) end = options.size();
    if (options.substr(start, end - start) == option) return true;
    start = end + 1;
  }
  return false;
}

// The byte after the folder must be a slash, so "/development" does not count as being below
// "/dev".
bool starts_with_folder(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() &&
                            path[folder.size()] == '/');
}

constexpr std::string_view kPseudoFileSystems[] = {
    "autofs",     "binfmt_misc", "bpf",        "cgroup",     "cgroup2",
    "configfs",   "debugfs",     "devpts",     "devtmpfs",   "efivarfs",
    "fusectl",    "hugetlbfs",   "mqueue",     "nsfs",       "overlay",
    "proc",       "pstore",      "rpc_pipefs", "securityfs", "selinuxfs",
    "squashfs",   "sysfs",       "tracefs",    "ramfs",      "fuse.gvfsd-fuse",
    "fuse.portal", "nfsd",       "binder"};

constexpr std::string_view kNetworkFileSystems[] = {
    "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "afs", "ceph", "glusterfs",
    "fuse.sshfs", "fuse.rclone", "davfs", "fuse.davfs2"};

constexpr std::string_view kOpticalFileSystems[] = {"iso9660", "udf"};

template <std::size_t N>
bool in(const std::string_view (&list)[N], std::string_view value) {
  return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

}  // namespace

std::vector<MountEntry> parse_mount_table(std::string_view text) {
  std::vector<MountEntry> entries;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;

    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split_fields(line);
    // The number of optional fields varies from line to line, so the type and source are located
    // from the lone "-" and not by a fixed index.
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Six fields come before the separator and three after it, which with the separator makes the
    // minimum of ten. The checks also keep the indexes 2, 4 and 5 and separator[1] and [2] in
    // range.
    if (fields.size() < 10 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3)
      continue;
    MountEntry entry;
    if (!parse_device(fields[2], entry)) continue;
    entry.mount_point = unescape_octal(fields[4]);
    entry.options = std::string(fields[5]);
    entry.fs_type = unescape_octal(separator[1]);
    entry.source = unescape_octal(separator[2]);
    entry.read_only = has_option(entry.options, "ro");
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<MountEntry>> read_mount_table(const std::filesystem::path& mountinfo) {
  const FileHandle file(::open(mountinfo.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fail_errno(errno, mountinfo.string());
  const std::string text = TX_TRY(read_all(file.get()));
  return parse_mount_table(text);
}

// The lists are matched by exact name; a type found in none of them counts as Local.
FileSystemClass classify_file_system(std::string_view fs_type) {
  if (fs_type == "tmpfs") return FileSystemClass::Memory;
  if (in(kPseudoFileSystems, fs_type)) return FileSystemClass::Pseudo;
  if (in(kNetworkFileSystems, fs_type)) return FileSystemClass::Network;
  if (in(kOpticalFileSystems, fs_type)) return FileSystemClass::Optical;
  return FileSystemClass::Local;
}

bool is_user_drive(const MountEntry& entry) {
  const std::string_view point = entry.mount_point;
  // The root is judged before the general rules: it stays a drive on tmpfs or on overlay, which
  // would rule out another mount point.
  if (point == "/") return classify_file_system(entry.fs_type) != FileSystemClass::Pseudo ||
                           entry.fs_type == "overlay";
  switch (classify_file_system(entry.fs_type)) {
    case FileSystemClass::Pseudo:
    case FileSystemClass::Memory:
      return false;
    case FileSystemClass::Network:
      break;
    case FileSystemClass::Local:
    case FileSystemClass::Optical:
      // A local file system without a block device behind it (major 0) is
      // virtual unless it is a user-space mount of removable media.
      if (entry.device_major == 0 && !entry.fs_type.starts_with("fuse")) return false;
      break;
  }
  // Must come before the loop below, whose "/run" entry would otherwise reject removable media
  // mounted under "/run/media".
  if (starts_with_folder(point, "/run/media")) return true;
  for (std::string_view system : {"/proc", "/sys", "/dev", "/run", "/boot/efi", "/snap"})
    if (starts_with_folder(point, system)) return false;
  return true;
}

std::vector<MountEntry> list_user_drives(const std::vector<MountEntry>& table) {
  // Keyed by mount point, the map both removes duplicates and gives the sorted order of the
  // result. A drive mounted on "/mnt" and then covered by a tmpfs on "/mnt" is inserted first and
  // erased by the second entry.
  std::map<std::string, MountEntry> by_point;
  for (const MountEntry& entry : table) {
    if (is_user_drive(entry))
      by_point.insert_or_assign(entry.mount_point, entry);
    else
      by_point.erase(entry.mount_point);  // a later pseudo mount hides the drive
  }
  std::vector<MountEntry> drives;
  drives.reserve(by_point.size());
  for (auto& [point, entry] : by_point) drives.push_back(std::move(entry));
  return drives;
}

}  // namespace tx::platform
