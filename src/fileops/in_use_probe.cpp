#include "fileops/in_use_probe.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cerrno>
#include <initializer_list>
#include <string>

#include <fmt/format.h>

#include "fileops/locking_process_scan.h"
#include "platform/file_handle.h"
#include "platform/path_entry.h"

namespace tx::fileops {
using platform::FileHandle;

namespace {

enum class ProbeVerdict { Free, MaybeHeld, HeldByAnother };

ProbeVerdict probe_record_locks(int probe) {
  struct flock question {};
  question.l_type = F_WRLCK;
  question.l_whence = SEEK_SET;
  if (::fcntl(probe, F_OFD_GETLK, &question) != 0 || question.l_type == F_UNLCK) {
    return ProbeVerdict::Free;
  }
  // A classic record lock names its process; an OFD lock (-1) does not.
  if (question.l_pid > 0 && question.l_pid != ::getpid()) return ProbeVerdict::HeldByAnother;
  return ProbeVerdict::MaybeHeld;
}

// Exclusive, so a shared lock of someone else shows too. On success the lock
// is ours for two system calls; no holder is kept waiting by it.
ProbeVerdict probe_whole_file_lock(int probe) {
  if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
    ::flock(probe, LOCK_UN);
    return ProbeVerdict::Free;
  }
  return errno == EWOULDBLOCK ? ProbeVerdict::MaybeHeld : ProbeVerdict::Free;
}

// The lease's signal is set before the lease exists: its default SIGIO
// would end the process.
ProbeVerdict probe_writers_with_signal_set(int probe) {
  if (::fcntl(probe, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(probe, F_SETLEASE, F_UNLCK);
    return ProbeVerdict::Free;
  }
  // EACCES (not the owner), EINVAL (no leases here): nothing learnt.
  return errno == EAGAIN ? ProbeVerdict::MaybeHeld : ProbeVerdict::Free;
}

ProbeVerdict probe_writers(int probe) {
  const int previous_signal = ::fcntl(probe, F_GETSIG);
  if (previous_signal < 0 || ::fcntl(probe, F_SETSIG, SIGURG) != 0) return ProbeVerdict::Free;
  const ProbeVerdict verdict = probe_writers_with_signal_set(probe);
  ::fcntl(probe, F_SETSIG, previous_signal);
  return verdict;
}

ProbeVerdict probe_own_writers(int probe) {
  if (::fcntl(probe, F_SETSIG, SIGURG) != 0) return ProbeVerdict::Free;
  return probe_writers_with_signal_set(probe);
}

bool another_process_holds(FileObjectId object) {
  const pid_t self = ::getpid();
  const std::vector<HolderSighting> holders = scan_holding_processes(object);
  return std::any_of(holders.begin(), holders.end(),
                     [self](const HolderSighting& holder) { return holder.pid != self; });
}

using Probe = ProbeVerdict (*)(int);

// Cheapest first; a holder is confirmed in /proc only when a probe saw one.
bool run_probes(int probe, FileObjectId object, std::initializer_list<Probe> probes) {
  for (const Probe step : probes) {
    switch (step(probe)) {
      case ProbeVerdict::HeldByAnother: return true;
      case ProbeVerdict::MaybeHeld: return another_process_holds(object);
      case ProbeVerdict::Free: break;
    }
  }
  return false;
}

}  // namespace

bool is_opened_file_held_by_another_process(int own_read_only_descriptor, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return false;
  return run_probes(own_read_only_descriptor, {info.st_dev, info.st_ino},
                    {probe_record_locks, probe_whole_file_lock, probe_own_writers});
}

bool hold_off_writers_of_sole_open_file(int own_read_only_descriptor) {
  // The break of this lease signals SIGURG, ignored by default, as the
  // probes' leases do: the descriptor is the caller's own for the copy.
  if (::fcntl(own_read_only_descriptor, F_SETSIG, SIGURG) != 0) return false;
  if (::fcntl(own_read_only_descriptor, F_SETLEASE, F_WRLCK) != 0) return false;
  if (::fcntl(own_read_only_descriptor, F_SETLEASE, F_RDLCK) == 0) return true;
  ::fcntl(own_read_only_descriptor, F_SETLEASE, F_UNLCK);
  return false;
}

void release_writer_hold(int descriptor) { ::fcntl(descriptor, F_SETLEASE, F_UNLCK); }

bool is_sole_open_of_regular_file(int own_read_only_descriptor) {
  return ::fcntl(own_read_only_descriptor, F_SETSIG, SIGURG) == 0 &&
         ::fcntl(own_read_only_descriptor, F_SETLEASE, F_WRLCK) == 0;
}

bool is_held_by_another_process(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const FileObjectId object{info.st_dev, info.st_ino};
  FileHandle reopened;
  int probe = descriptor;
  const int mode = ::fcntl(descriptor, F_GETFL);
  if (mode < 0 || (mode & O_PATH) != 0 || (mode & O_ACCMODE) != O_RDONLY) {
    // A write lease of someone else refuses this open without blocking (and
    // is told to break, as the copy's own open would tell it).
    const std::string self_path = fmt::format("/proc/self/fd/{}", descriptor);
    reopened = FileHandle(::open(self_path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!reopened.valid()) return errno == EWOULDBLOCK && another_process_holds(object);
    probe = reopened.get();
  }
  return run_probes(probe, object, {probe_record_locks, probe_whole_file_lock, probe_writers});
}

bool is_held_by_another_process(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string entry = platform::without_trailing_separators(path);
  const FileHandle object(::open(entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return object.valid() && is_held_by_another_process(object.get());
}

}  // namespace tx::fileops
