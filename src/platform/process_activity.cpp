#include "platform/process_activity.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/file_handle.h"

namespace tx::platform {
namespace {

// Below this much CPU time between two looks the process counts as idle: a
// look itself (a few small /proc reads) costs far less.
constexpr std::chrono::milliseconds kIdleCpu{20};

std::chrono::nanoseconds process_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The state letter of /proc/self/task/{tid}/stat: after the name in
// parentheses (which may hold anything, ")" included).
char thread_state(int task_folder, const char* tid) {
  const std::string stat = std::string(tid) + "/stat";
  const FileHandle file(::openat(task_folder, stat.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return '?';
  char text[512];
  const ssize_t got = ::read(file.get(), text, sizeof text - 1);
  if (got <= 0) return '?';
  const std::string_view line(text, static_cast<std::size_t>(got));
  const std::size_t name_end = line.rfind(')');
  return name_end != std::string_view::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

bool another_thread_works() {
  const FileHandle tasks(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks.valid()) return false;
  const int copy = ::dup(tasks.get());
  if (copy < 0) return false;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return false;
  }
  const long self = ::syscall(SYS_gettid);
  bool works = false;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.' || std::atol(entry->d_name) == self) continue;
    const char state = thread_state(tasks.get(), entry->d_name);
    // A wait on the disk is not counted: a read stuck on a mount that no
    // longer answers waits that way for ever. Real disk work shows in CPU
    // time and in what the calls write.
    if (state == 'R') {
      works = true;
      break;
    }
  }
  ::closedir(listing);
  return works;
}

}  // namespace

ProcessActivity::ProcessActivity() : cpu_time_(process_cpu_time()) {}

bool ProcessActivity::active_since_last_look() {
  const auto now = process_cpu_time();
  const bool used_cpu = now - cpu_time_ > kIdleCpu;
  cpu_time_ = now;
  return used_cpu || another_thread_works();
}

}  // namespace tx::platform
