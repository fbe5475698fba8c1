// Who holds a file, read from /proc: the processes that have it open for
// writing, hold a lock on it or map it shared and writable, and the facts
// about one process that decide whether the user may end it. Reads only;
// entries that vanish or are not ours to read are passed over.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tx::fileops {

// The object behind a path or descriptor: st_dev and st_ino.
struct FileObjectId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileObjectId&, const FileObjectId&) = default;
};

// One process seen holding the object, with its start time as read before
// its descriptors were looked at, so a pid reused meanwhile shows as changed.
struct HolderSighting {
  pid_t pid = 0;
  std::optional<std::uint64_t> start_time;  // clock ticks since boot
  friend bool operator==(const HolderSighting&, const HolderSighting&) = default;
};

// Every process that holds the object, by ascending pid, each once: a
// descriptor on it opened for writing or carrying a lock (fdinfo), a shared
// writable mapping of it (maps), or a lock entry naming it (/proc/locks; OFD
// locks name no process and are found through their descriptors). This
// process is included; callers decide what their own process means.
std::vector<HolderSighting> scan_holding_processes(FileObjectId object);

// What decides whether a process may be ended from the in-use prompt.
struct ProcessFacts {
  pid_t pid = 0;
  bool stat_readable = false;  // /proc/{pid}/stat could be read
  std::optional<std::uint64_t> start_time;
  bool kernel_thread = false;
  // The systemd unit under system.slice the process runs in ("cron.service").
  std::optional<std::string> system_unit;
  // The login session scope the process runs in ("session-3.scope").
  std::optional<std::string> login_session;
  std::optional<uid_t> effective_uid;
  std::string name;                          // comm, trimmed
  std::optional<std::string> executable;     // /proc/{pid}/exe
};
ProcessFacts read_process_facts(pid_t pid);

// Pieces of the /proc texts, parsed on their own so their odd cases can be
// checked: the command name in stat may hold blanks and parentheses.
struct ProcessStatFields {
  std::uint64_t start_time = 0;
  unsigned long flags = 0;
};
std::optional<ProcessStatFields> parse_process_stat(std::string_view stat);
// The unit below "system.slice" and the "session-*.scope" in a cgroup file.
std::optional<std::string> system_unit_of_cgroup(std::string_view cgroup);
std::optional<std::string> login_session_of_cgroup(std::string_view cgroup);
// The holder a /proc/locks line names for the object: its pid, none for a
// waiter ("->"), an OFD lock (pid -1), a lease or another object.
std::optional<pid_t> lock_line_holder(std::string_view line, FileObjectId object);

}  // namespace tx::fileops
