#include "fileops/end_locking_process.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <optional>

#include <fmt/format.h>

#include "core/call.h"
#include "core/command_error.h"
#include "fileops/locking_processes.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"
#include "platform/os_error.h"

namespace tx::fileops {

namespace {

constexpr std::string_view kNoLongerBlocking =
    "That process is no longer reported as blocking this item";
constexpr std::chrono::milliseconds kExitWait{5000};

// Through syscall(2): this C library's <sys/pidfd.h> declares them without C
// linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int send_kill(int pidfd) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U));
}

std::optional<FoundLockingProcess> find_by_token(std::string_view op_id, std::string_view path,
                                                 std::string_view token) {
  for (FoundLockingProcess& found : find_locking_processes(op_id, path)) {
    if (found.record.token == token) return std::move(found);
  }
  return std::nullopt;
}

// The record as a fresh lookup gives it, if it may be ended.
Result<FoundLockingProcess> find_endable(std::string_view op_id, std::string_view path,
                                         std::string_view token) {
  std::optional<FoundLockingProcess> found = find_by_token(op_id, path, token);
  if (!found) return fail_text(ErrorKind::NotFound, std::string(kNoLongerBlocking));
  if (!found->record.can_terminate) {
    return fail_text(ErrorKind::Denied, found->record.termination_block_reason.value_or(
                                            "Windows refused to end this process"));
  }
  return std::move(*found);
}

// Readable once the process has exited; an exit before the wait counts too.
void wait_for_exit(int pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    struct pollfd exited {pidfd, POLLIN, 0};
    const int ready = ::poll(&exited, 1, static_cast<int>(left.count()));
    if (ready != -1 || errno != EINTR) return;
  }
}

}  // namespace

Result<void> end_locking_process(const operations::OperationRegistry& registry,
                                 std::string_view op_id, std::string_view locker_token) {
  const std::optional<std::string> path = registry.read_locked_prompt_path(op_id);
  if (!path) return fail_text(ErrorKind::NotFound, "The lock recovery prompt is no longer active");
  const FoundLockingProcess listed = TX_TRY(find_endable(op_id, *path, locker_token));

  const auto pid = static_cast<pid_t>(listed.record.pid);
  const platform::FileHandle process(open_pidfd(pid));
  if (!process.valid()) {
    const int error = errno;
    return fail(Error::from_errno(error).with_fixed_text(
        fmt::format("Could not open the process: {}", platform::os_error_text(error))));
  }
  // Read after the pidfd exists: a process that replaced the listed one under
  // its pid has another start time, so the pidfd is known to hold the listed
  // process once both match.
  const ProcessFacts now = read_process_facts(pid);
  if (!now.start_time) {
    return fail_text(ErrorKind::NotFound, "Process identity could not be revalidated");
  }
  if (*now.start_time != listed.start_time || now.executable != listed.record.executable_path) {
    return fail_text(ErrorKind::NotFound, "Process identity changed; refresh the blocker list");
  }
  TX_TRY(find_endable(op_id, *path, locker_token));

  // ESRCH: it has ended on its own meanwhile, which is what was asked.
  if (send_kill(process.get()) != 0 && errno != ESRCH) {
    const int error = errno;
    return fail(Error::from_errno(error).with_fixed_text(
        fmt::format("Windows could not end the process: {}", platform::os_error_text(error))));
  }
  wait_for_exit(process.get());
  if (find_by_token(op_id, *path, locker_token)) {
    return fail_text(ErrorKind::InUse, "The process did not release the item");
  }
  return {};
}

void handle_end_locking_process(core::Call& call) {
  const auto op_id = call.arg<std::string>("opId");
  const auto token = call.arg<std::string>("lockerToken");
  const Result<void> ended =
      end_locking_process(call.state<operations::OperationRegistry>(), op_id, token);
  if (!ended) throw CommandError(ended.error().text());
  call.reply_null();
}

}  // namespace tx::fileops
