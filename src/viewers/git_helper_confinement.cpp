#include "viewers/git_helper_confinement.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace tx::viewers {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "the git helper's system call filter knows x86-64 and AArch64 only"
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "flag arguments are read from their low word");

// Every call that changes the file system by name or by descriptor, and
// those that would start a program or submit work the filter never sees.
constexpr long kForbiddenCalls[] = {
#ifdef __NR_creat
    __NR_creat,
#endif
#ifdef __NR_unlink
    __NR_unlink,
#endif
#ifdef __NR_rmdir
    __NR_rmdir,
#endif
#ifdef __NR_rename
    __NR_rename,
#endif
#ifdef __NR_renameat
    __NR_renameat,
#endif
#ifdef __NR_mkdir
    __NR_mkdir,
#endif
#ifdef __NR_mknod
    __NR_mknod,
#endif
#ifdef __NR_link
    __NR_link,
#endif
#ifdef __NR_symlink
    __NR_symlink,
#endif
#ifdef __NR_chmod
    __NR_chmod,
#endif
#ifdef __NR_chown
    __NR_chown,
#endif
#ifdef __NR_lchown
    __NR_lchown,
#endif
#ifdef __NR_utime
    __NR_utime,
#endif
#ifdef __NR_utimes
    __NR_utimes,
#endif
#ifdef __NR_futimesat
    __NR_futimesat,
#endif
#ifdef __NR_fchmodat2
    __NR_fchmodat2,
#endif
    __NR_unlinkat,   __NR_renameat2,  __NR_mkdirat,     __NR_mknodat,      __NR_linkat,
    __NR_symlinkat,  __NR_truncate,   __NR_ftruncate,  __NR_fallocate,   __NR_fchmod,       __NR_fchmodat,
    __NR_fchown,     __NR_fchownat,   __NR_utimensat,  __NR_setxattr,    __NR_lsetxattr,    __NR_fsetxattr,
    __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr, __NR_execve, __NR_execveat,    __NR_io_uring_setup,
    __NR_open_by_handle_at, __NR_openat2, __NR_copy_file_range,
};

// An open that could write: for writing, creating or truncating.
constexpr std::uint32_t kWritingOpenFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

sock_filter statement(std::uint16_t code, std::uint32_t k) { return BPF_STMT(code, k); }
sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true, std::uint8_t if_false) {
  return BPF_JUMP(code, k, if_true, if_false);
}

constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

std::uint32_t argument_low_word(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index);
}

// The open call `number` with its flags in argument `flag_argument`: a
// writing open is denied, any other allowed. Leaves the call number loaded.
void add_open_check(std::vector<sock_filter>& program, long number, int flag_argument) {
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 4));
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, argument_low_word(flag_argument)));
  program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, kWritingOpenFlags, 0, 1));
  program.push_back(statement(BPF_RET | BPF_K, kDeny));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

std::vector<sock_filter> no_change_program() {
  std::vector<sock_filter> program;
  // Calls of another architecture's table (32-bit calls on x86-64) would
  // slip past the numbers below: they end the process.
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
#if defined(__x86_64__)
  // The x32 numbers share the table with the high bit set.
  program.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  add_open_check(program, __NR_open, 1);
#endif
  add_open_check(program, __NR_openat, 2);
  for (const long number : kForbiddenCalls) {
    program.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1));
    program.push_back(statement(BPF_RET | BPF_K, kDeny));
  }
  program.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

// The process's data size now, in bytes (VmData of /proc/self/status).
std::uint64_t current_data_size() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmData:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

void set_limit(int resource, rlim_t value) {
  const rlimit limit{value, value};
  ::setrlimit(resource, &limit);
}

}  // namespace

Result<void> forbid_file_system_changes() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail_errno(errno);
  std::vector<sock_filter> program = no_change_program();
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) return fail_errno(errno);
  return {};
}

void limit_helper_resources(std::uint64_t memory_budget, std::uint32_t cpu_seconds) {
  set_limit(RLIMIT_CORE, 0);
  set_limit(RLIMIT_FSIZE, 0);
  if (cpu_seconds != 0) set_limit(RLIMIT_CPU, cpu_seconds);
  // Counted from what the process holds at the start, so that the limit
  // means the same under a sanitizer, whose shadow memory is reserved data.
  const std::uint64_t base = current_data_size();
  if (memory_budget != 0 && base <= std::numeric_limits<rlim_t>::max() - memory_budget) {
    set_limit(RLIMIT_DATA, static_cast<rlim_t>(base + memory_budget));
  }
}

}  // namespace tx::viewers
