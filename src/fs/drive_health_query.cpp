/*
 * Runs the drive health helper as a child process and merges the JSON lines it prints into a
 * DriveStats. A run goes from spawning with the mount point in the environment, through polling
 * the pipe and the child's state until exit or time limit, to killing the process group,
 * collecting leftover output and parsing it. Output gathered before a timeout is still used. The
 * `running_` mutex admits one run at a time per query object, and a second caller gets "busy"
 * instead of waiting.
 */
#include "fs/drive_health_query.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include "json/json.h"
#include "platform/file_handle.h"

extern char** environ;

namespace tx::fs {
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An absent, non-text or empty value leaves the field alone, so a later line without a model can't
// erase the one an earlier line gave.
void take_text(const json::Value& report, const char* key, std::string& field) {
  const auto found = report.find(key);
  if (found != report.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
    field = found->get<std::string>();
}

void take_count(const json::Value& report, const char* key, std::optional<std::uint64_t>& field) {
  const auto found = report.find(key);
  if (found != report.end() && found->is_number_unsigned()) field = found->get<std::uint64_t>();
}

// Stores a number only if `accept` agrees; a refused value keeps what the field already held.
template <class Accept>
void take_measure(const json::Value& report, const char* key, std::optional<double>& field,
                  Accept accept) {
  const auto found = report.find(key);
  if (found == report.end() || !found->is_number()) return;
  const double value = found->get<double>();
  if (accept(value)) field = value;
}

void apply_report_line(const json::Value& report, DriveStats& stats) {
  take_text(report, "model", stats.model);
  take_text(report, "bus_type", stats.bus_type);
  take_text(report, "file_system", stats.file_system);
  take_text(report, "health_status", stats.health_status);
  take_text(report, "query_status", stats.query_status);
  take_text(report, "reliability_status", stats.reliability_status);
  take_count(report, "allocation_unit_size", stats.allocation_unit_size);
  take_count(report, "read_errors", stats.read_errors);
  take_count(report, "write_errors", stats.write_errors);
  // Both bounds are exclusive, so a reading of 0 is dropped instead of shown as a temperature.
  take_measure(report, "temperature_celsius", stats.temperature_celsius,
               [](double v) { return v > 0 && v < 200; });
  const auto not_negative = [](double v) { return v >= 0; };
  take_measure(report, "wear_percentage", stats.wear_percentage, not_negative);
  take_measure(report, "power_on_hours", stats.power_on_hours, not_negative);
}

struct HelperRun {
  bool started = false;
  bool ended_abnormally = false;
  std::string output;
};

// Appends what the pipe holds now; false once the writer side closed.
bool drain(int fd, std::string& output) {
  // Relies on the descriptor being non-blocking: the loop reads until the pipe is empty, and a
  // blocking read would wait there past the time limit. An empty but open pipe returns true; read
  // errors other than interruption count as closed.
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

std::vector<std::string> child_environment(const std::string& mount_point) {
  std::vector<std::string> entries;
  const std::string prefix = std::string(kDriveLetterVariable) + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An inherited value of the variable is skipped, so the child sees exactly one, the mount
    // point appended below. The "=" in the prefix keeps longer names that merely start the same.
    if (!std::string_view(*entry).starts_with(prefix)) entries.emplace_back(*entry);
  }
  entries.push_back(prefix + mount_point);
  return entries;
}

// The helper runs in a process group of its own, so that ending it also ends
// whatever it started (a disk tool stuck on a device).
std::optional<pid_t> spawn_helper(const stdfs::path& helper, const std::string& mount_point,
                                  int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  // Ignored signals and the signal mask survive exec, so both are reset: the helper starts with
  // nothing blocked and with the default SIGPIPE action, whatever this process uses.
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // Group 0 means a new group whose id equals the child's pid, which is why end_group_and_reap can
  // signal -pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = helper.string();
  std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
  auto environment = child_environment(mount_point);
  std::vector<char*> envp;
  // The pointers refer to strings in `environment`, which must not change or go away before the
  // spawn call returns.
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) return std::nullopt;
  return pid;
}

// Whether the child has ended, leaving it unreaped so its process group id
// stays reserved until the group is cleaned up; none when asking fails.
std::optional<bool> has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::nullopt;
  // With WNOHANG a child that is still running gives success with si_pid left at 0, so the
  // comparison is false until it has ended.
  return info.si_pid == pid;
}

// The signal must come before the wait: reaping first would free the pid, and the group id could
// then belong to unrelated processes. It is sent after a normal exit too, for children the helper
// left behind.
void end_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

HelperRun run_helper(const stdfs::path& helper, const std::string& mount_point,
                     std::chrono::milliseconds time_limit) {
  HelperRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  platform::FileHandle read_end(fds[0]);
  platform::FileHandle write_end(fds[1]);
  const auto pid = spawn_helper(helper, mount_point, write_end.get());
  // Closing our copy of the write end lets drain see end of file once the helper and its children
  // have closed theirs.
  write_end.reset();
  if (!pid) return run;
  run.started = true;
  ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);

  // Output is read while waiting, so a talkative helper never blocks on a
  // full pipe.
  const auto start = Clock::now();
  bool open = true;
  for (;;) {
    if (open) {
      pollfd poll_fd{read_end.get(), POLLIN, 0};
      ::poll(&poll_fd, 1, static_cast<int>(DriveHealthQuery::kPollInterval.count()));
      open = drain(read_end.get(), run.output);
    } else {
      // Once all writers are gone, poll would return at once and this loop would spin, so it
      // sleeps between checks on the child.
      std::this_thread::sleep_for(DriveHealthQuery::kPollInterval);
    }
    const auto ended = has_ended(*pid);
    if (ended == true) break;
    // The exit test comes first, so a helper found finished on the last round counts as normal
    // even if the limit has just passed. Its exit code isn't looked at.
    if (!ended || Clock::now() - start >= time_limit) {
      run.ended_abnormally = true;
      break;
    }
  }
  end_group_and_reap(*pid);
  // The group is gone, so the pipe ends soon; the bound covers a writer that
  // left the group.
  const auto drain_until = Clock::now() + std::chrono::milliseconds(500);
  // Picks up what was written between the last drain and the end of the child; skipped if the pipe
  // has already closed.
  while (open && Clock::now() < drain_until) {
    pollfd poll_fd{read_end.get(), POLLIN, 0};
    ::poll(&poll_fd, 1, static_cast<int>(DriveHealthQuery::kPollInterval.count()));
    open = drain(read_end.get(), run.output);
  }
  return run;
}

}  // namespace

// Lines are applied in order, so a later value replaces an earlier one. A last line cut off by a
// kill, such as {"mod, doesn't parse to an object and is skipped while the complete lines before
// it still count.
void apply_health_report(std::string_view output, DriveStats& stats) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    const json::Value report = json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
    if (report.is_object()) apply_report_line(report, stats);
  }
}

stdfs::path default_drive_health_helper() {
  std::error_code error;
  // The link names the real executable, so the helper is looked for beside it even when the
  // program was started through a symbolic link.
  const stdfs::path executable = stdfs::read_symlink("/proc/self/exe", error);
  return (error ? stdfs::path() : executable.parent_path()) / "tarvex-drive-health";
}

DriveHealthQuery::DriveHealthQuery(stdfs::path helper, std::chrono::milliseconds time_limit)
    : helper_(std::move(helper)), time_limit_(time_limit) {}

void DriveHealthQuery::run(const std::string& mount_point, DriveStats& stats) {
  // The lock is held until the function returns, covering both the helper's run and the merging of
  // its output.
  std::unique_lock lock(running_, std::try_to_lock);
  if (!lock.owns_lock()) {
    stats.query_status = "busy";
    return;
  }
  const HelperRun run = run_helper(helper_, mount_point, time_limit_);
  if (!run.started) {
    stats.query_status = "failed";
    return;
  }
  apply_health_report(run.output, stats);
  if (run.ended_abnormally) {
    // If the disk was identified before the limit, query_status stays "available" and only
    // reliability is marked "timeout", so model and file system remain usable.
    if (stats.query_status != "available") stats.query_status = "timeout";
    stats.reliability_status = "timeout";
  } else if (stats.query_status.empty()) {
    // Reached when the helper ended by itself but no line supplied a status, for example when it
    // printed nothing.
    stats.query_status = "failed";
  }
}

}  // namespace tx::fs
