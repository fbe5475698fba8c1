/*
 * Finds the processes that hold a file, given by device and inode, and describes a process by its
 * pid, all from the text and links under /proc. scan_holding_processes first looks through each
 * process's descriptors and shared mappings, then adds lock owners from /proc/locks.
 * read_process_facts gathers details on one pid and does not depend on a scan. Processes may exit
 * or deny access at any moment, so an entry that cannot be read counts as absent and is not
 * reported as an error. The parsers work on plain text and hand string views into it to each
 * other, so that text must outlive them.
 */
#include "fileops/locking_process_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "platform/file_handle.h"
#include "platform/path_entry.h"

namespace tx::fileops {
using platform::FileHandle;

namespace {

// The kernel marks its own threads with this task flag (PF_KTHREAD).
constexpr unsigned long kKernelThreadFlag = 0x00200000;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Relative names are looked up in directory_fd; an absolute one such as "/proc/locks" ignores it.
// A failed open and a failed read both give nullopt.
std::optional<std::string> read_proc_entry(int directory_fd, const char* name) {
  const FileHandle file(::openat(directory_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  Result<std::string> text = platform::read_all(file.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The whole text has to be the number: "12a", an empty text, a leading blank or an overflowing
// value gives nullopt. A trailing newline fails as well, so callers trim where one may occur.
template <class Number>
std::optional<Number> parse_number(std::string_view text, int base = 10) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at runs of blanks and tabs.
std::vector<std::string_view> split_fields(std::string_view text) {
  // The fields are views into the given text. Newlines do not separate, so one at the end stays
  // attached to the last field.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    start = text.find_first_not_of(" \t", start);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = text.size();
    fields.push_back(text.substr(start, end - start));
    start = end;
  }
  return fields;
}

// Visits a last line without a newline too, and a final newline adds no empty line. A return
// inside the visitor only skips the current line; the remaining lines are still visited.
template <class Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(start, end - start));
    start = end + 1;
  }
}

// "MM:mm" in hex, as maps and /proc/locks write a device.
bool device_matches(std::string_view text, std::uint64_t device) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // "fd:01" gives major 253 and minor 1. Text that is not hex makes the match false.
  const auto major_number = parse_number<unsigned>(text.substr(0, colon), 16);
  const auto minor_number = parse_number<unsigned>(text.substr(colon + 1), 16);
  return major_number && minor_number && *major_number == major(device) &&
         *minor_number == minor(device);
}

std::optional<std::uint64_t> start_time_of(int pid_dir) {
  const std::optional<std::string> stat = read_proc_entry(pid_dir, "stat");
  if (!stat) return std::nullopt;
  const std::optional<ProcessStatFields> fields = parse_process_stat(*stat);
  if (!fields) return std::nullopt;
  return fields->start_time;
}

// A descriptor counts when it is open for writing or carries a lock.
bool fdinfo_shows_holding(std::string_view fdinfo) {
  bool holding = false;
  for_each_line(fdinfo, [&](std::string_view line) {
    if (line.starts_with("lock:")) holding = true;
    if (line.starts_with("flags:")) {
      const std::vector<std::string_view> fields = split_fields(line.substr(6));
      if (fields.empty()) return;
      // The flags are octal: "0100002" masked with O_ACCMODE leaves 2, which is O_RDWR, so the
      // descriptor counts; "0100000" leaves 0, which is O_RDONLY, and does not.
      const auto flags = parse_number<unsigned>(fields.front(), 8);
      if (flags && (*flags & O_ACCMODE) != O_RDONLY) holding = true;
    }
  });
  return holding;
}

// False also when the descriptor folder cannot be opened, as for most processes of other users;
// their locks can still turn up through /proc/locks.
bool holds_through_descriptors(int pid_dir, FileObjectId object) {
  const int fd_dir = ::openat(pid_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_dir < 0) return false;
  // On success the stream owns fd_dir and closes it, while statx below goes on using the number.
  // On failure the descriptor is still ours to close.
  const DirStream descriptors(::fdopendir(fd_dir));
  if (!descriptors) {
    ::close(fd_dir);
    return false;
  }
  while (const dirent* entry = ::readdir(descriptors.get())) {
    if (entry->d_name[0] == '.') continue;
    // Cached attributes only: a descriptor on a stalled network or FUSE
    // mount must not hang the lookup.
    struct statx info {};
    // The entries are links, and statx follows them to the open file itself.
    if (::statx(fd_dir, entry->d_name, AT_STATX_DONT_SYNC, STATX_INO, &info) != 0) continue;
    // Inode numbers are unique only within one file system, so the device has to match as well.
    if (info.stx_ino != object.inode ||
        ::makedev(info.stx_dev_major, info.stx_dev_minor) != object.device) {
      continue;
    }
    // The descriptor may have been closed since the listing; then fdinfo is unreadable and the
    // search goes on with the next one.
    const std::string fdinfo_name = fmt::format("fdinfo/{}", entry->d_name);
    const std::optional<std::string> fdinfo = read_proc_entry(pid_dir, fdinfo_name.c_str());
    if (fdinfo && fdinfo_shows_holding(*fdinfo)) return true;
  }
  return false;
}

// A shared writable mapping writes the file even after its descriptor closed.
bool maps_shared_and_writable(int pid_dir, FileObjectId object) {
  const std::optional<std::string> maps = read_proc_entry(pid_dir, "maps");
  if (!maps) return false;
  bool found = false;
  for_each_line(*maps, [&](std::string_view line) {
    if (found) return;
    // In "7f10-7f20 rw-s 00000000 08:02 131090 /data/a" field 1 holds the permissions, field 3 the
    // device and field 4 the inode. The 's' matters because writes to a private mapping ('p')
    // never reach the file.
    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() < 5 || fields[1].size() < 4) return;
    if (fields[1][1] != 'w' || fields[1][3] != 's') return;
    found = device_matches(fields[3], object.device) &&
            parse_number<std::uint64_t>(fields[4]) == object.inode;
  });
  return found;
}

// "0::/system.slice/cron.service" gives "/system.slice/cron.service". The line of the unified
// hierarchy wins over the named systemd one wherever both occur. The result is a view into the
// given text.
std::optional<std::string_view> cgroup_path(std::string_view cgroup) {
  std::optional<std::string_view> named;
  std::optional<std::string_view> unified;
  for_each_line(cgroup, [&](std::string_view line) {
    if (line.starts_with("0::")) unified = line.substr(3);
    if (line.find(":name=systemd:") != std::string_view::npos) {
      named = line.substr(line.find(":name=systemd:") + 14);
    }
  });
  return unified ? unified : named;
}

// Empty components are dropped, so the leading slash adds nothing: "/user.slice/session-3.scope"
// gives "user.slice" and "session-3.scope".
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) components.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return components;
}

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::optional<uid_t> effective_uid_of_status(std::string_view status) {
  std::optional<uid_t> uid;
  for_each_line(status, [&](std::string_view line) {
    if (!line.starts_with("Uid:")) return;
    // The line lists real, effective, saved and file system ids in that order: "Uid: 1000 0 1000
    // 1000" gives 0, the second.
    const std::vector<std::string_view> ids = split_fields(line.substr(4));
    if (ids.size() >= 2) uid = parse_number<uid_t>(ids[1]);
  });
  return uid;
}

}  // namespace

std::optional<ProcessStatFields> parse_process_stat(std::string_view stat) {
  // The process name stands in parentheses and may itself hold blanks and ")", so the fields are
  // counted from the last ")" and not from the start of the line.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // Fields from the third (state) on; flags is the ninth, starttime the 22nd.
  const std::vector<std::string_view> fields = split_fields(stat.substr(name_end + 1));
  // Field n of the line sits at index n - 3 here: flags at 9 - 3 = 6 and starttime at 22 - 3 = 19,
  // which needs at least 20 fields.
  if (fields.size() < 20) return std::nullopt;
  const auto flags = parse_number<unsigned long>(fields[6]);
  const auto start_time = parse_number<std::uint64_t>(trimmed(fields[19]));
  if (!flags || !start_time) return std::nullopt;
  return ProcessStatFields{.start_time = *start_time, .flags = *flags};
}

// Takes the component right after "system.slice": "/system.slice/cron.service" gives
// "cron.service". A path without that slice, or ending in it, gives nullopt. The result is a copy,
// so it may outlive the text.
std::optional<std::string> system_unit_of_cgroup(std::string_view cgroup) {
  const std::optional<std::string_view> path = cgroup_path(cgroup);
  if (!path) return std::nullopt;
  const std::vector<std::string_view> components = path_components(*path);
  const auto slice = std::find(components.begin(), components.end(), "system.slice");
  if (slice == components.end() || slice + 1 == components.end()) return std::nullopt;
  return std::string(slice[1]);
}

// The first component of the form "session-*.scope" wins:
// "/user.slice/user-1000.slice/session-3.scope" gives "session-3.scope".
std::optional<std::string> login_session_of_cgroup(std::string_view cgroup) {
  const std::optional<std::string_view> path = cgroup_path(cgroup);
  if (!path) return std::nullopt;
  for (std::string_view component : path_components(*path)) {
    if (component.starts_with("session-") && component.ends_with(".scope")) {
      return std::string(component);
    }
  }
  return std::nullopt;
}

std::optional<pid_t> lock_line_holder(std::string_view line, FileObjectId object) {
  // "1: POSIX  ADVISORY  WRITE 1234 08:02:131090 0 EOF"; waiters carry "->".
  const std::vector<std::string_view> fields = split_fields(line);
  // In the example field 1 is "POSIX", field 4 the pid and field 5 the place. A waiter has "->" in
  // field 1, which shifts the rest by one; it holds nothing yet and is left out.
  if (fields.size() < 6 || fields[1] == "->") return std::nullopt;
  if (fields[1] != "POSIX" && fields[1] != "FLOCK" && fields[1] != "OFDLCK") return std::nullopt;
  const auto pid = parse_number<pid_t>(fields[4]);
  // Open file description locks are listed with pid -1, which names no process; such holders are
  // found by the "lock:" lines of their fdinfo instead.
  if (!pid || *pid <= 0) return std::nullopt;
  const std::string_view where = fields[5];
  // The last colon parts the device from the inode: "08:02:131090" becomes "08:02" and 131090. A
  // failed inode parse is an empty optional, which never equals the inode.
  const std::size_t last_colon = where.rfind(':');
  if (last_colon == std::string_view::npos) return std::nullopt;
  if (!device_matches(where.substr(0, last_colon), object.device) ||
      parse_number<std::uint64_t>(where.substr(last_colon + 1)) != object.inode) {
    return std::nullopt;
  }
  return pid;
}

// Gives one sighting per pid, in ascending order, and an empty list when /proc cannot be opened.
// The calling process is not left out. A pid can be reused, so the start time goes with it to tell
// one process from its successor.
std::vector<HolderSighting> scan_holding_processes(FileObjectId object) {
  std::map<pid_t, std::optional<std::uint64_t>> holders;
  const DirStream proc(::opendir("/proc"));
  if (!proc) return {};
  while (const dirent* entry = ::readdir(proc.get())) {
    // Names such as "self" or "meminfo" are not numbers and drop out here.
    const auto pid = parse_number<pid_t>(entry->d_name);
    if (!pid) continue;
    // The descriptor stays bound to this process: if it exits and the pid is reused, reads through
    // it fail instead of showing the new process.
    const FileHandle pid_dir(
        ::openat(::dirfd(proc.get()), entry->d_name, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!pid_dir.valid()) continue;
    const std::optional<std::uint64_t> start_time = start_time_of(pid_dir.get());
    // The mappings are read only when no descriptor already settles the question.
    if (holds_through_descriptors(pid_dir.get(), object) ||
        maps_shared_and_writable(pid_dir.get(), object)) {
      holders.emplace(*pid, start_time);
    }
  }
  // Locks are listed for every process, also those whose descriptors are not
  // ours to read.
  if (const std::optional<std::string> locks = read_proc_entry(AT_FDCWD, "/proc/locks")) {
    for_each_line(*locks, [&](std::string_view line) {
      const std::optional<pid_t> pid = lock_line_holder(line, object);
      // Pids found above keep their entry, and a process with several locks on the file is looked
      // up once.
      if (!pid || holders.contains(*pid)) return;
      const FileHandle pid_dir(::open(fmt::format("/proc/{}", *pid).c_str(),
                                      O_PATH | O_DIRECTORY | O_CLOEXEC));
      // A lock owner whose folder cannot be opened is still listed, just without a start time.
      holders.emplace(*pid, pid_dir.valid() ? start_time_of(pid_dir.get()) : std::nullopt);
    });
  }
  std::vector<HolderSighting> sightings;
  sightings.reserve(holders.size());
  for (const auto& [pid, start_time] : holders) sightings.push_back({pid, start_time});
  return sightings;
}

// Each fact is read on its own, so one unreadable entry leaves its field at the default and the
// others are still filled. All reads go through one descriptor and so concern the same process,
// even if the pid is reused meanwhile.
ProcessFacts read_process_facts(pid_t pid) {
  ProcessFacts facts{.pid = pid};
  const FileHandle pid_dir(
      ::open(fmt::format("/proc/{}", pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!pid_dir.valid()) return facts;
  if (const std::optional<std::string> stat = read_proc_entry(pid_dir.get(), "stat")) {
    // Set as soon as the text could be read, even if it does not parse; the start time then stays
    // unset.
    facts.stat_readable = true;
    if (const std::optional<ProcessStatFields> fields = parse_process_stat(*stat)) {
      facts.start_time = fields->start_time;
      facts.kernel_thread = (fields->flags & kKernelThreadFlag) != 0;
    }
  }
  if (const std::optional<std::string> cgroup = read_proc_entry(pid_dir.get(), "cgroup")) {
    facts.system_unit = system_unit_of_cgroup(*cgroup);
    facts.login_session = login_session_of_cgroup(*cgroup);
  }
  if (const std::optional<std::string> status = read_proc_entry(pid_dir.get(), "status")) {
    facts.effective_uid = effective_uid_of_status(*status);
  }
  if (const std::optional<std::string> comm = read_proc_entry(pid_dir.get(), "comm")) {
    // The kernel ends comm with a newline, which must not become part of the name.
    facts.name = trimmed(*comm);
  }
  // Reading this link takes more rights than the texts above, so it often fails for processes of
  // other users, and kernel threads have no executable.
  if (Result<std::string> image = platform::read_link_target(pid_dir.get(), "exe")) {
    facts.executable = std::move(*image);
  }
  return facts;
}

}  // namespace tx::fileops
