// A child process that holds a file in one chosen way until it is ended:
// the other program of the in-use tests. The child only makes system calls
// between fork and its end, as a child of a threaded process must.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace tx::test {

enum class Hold {
  ReadOpen,
  WriteOpen,
  ExclusiveFlock,
  SharedFlock,
  RecordLock,
  OpenFileLock,
  SharedWritableMap,
};

inline const char* hold_name(Hold hold) {
  constexpr const char* kNames[] = {"read open",  "write open",     "exclusive flock", "shared flock",
                                    "record lock", "open file lock", "shared writable map"};
  return kNames[static_cast<int>(hold)];
}

// The child is named "tx-holder" (its comm) and is killed and reaped when
// the holder goes, unless a test ended it first (then only reaped).
class HolderProcess {
 public:
  HolderProcess(const std::string& path, Hold hold) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, "tx-holder");
      // Gone with the test, and never keeping the test's output pipes open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      ::close(ready[0]);
      const bool writes = hold == Hold::WriteOpen || hold == Hold::RecordLock ||
                          hold == Hold::OpenFileLock || hold == Hold::SharedWritableMap;
      const int fd = ::open(path.c_str(), writes ? O_RDWR : O_RDONLY);
      bool held = fd >= 0;
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (held && hold == Hold::ExclusiveFlock) held = ::flock(fd, LOCK_EX) == 0;
      if (held && hold == Hold::SharedFlock) held = ::flock(fd, LOCK_SH) == 0;
      if (held && hold == Hold::RecordLock) held = ::fcntl(fd, F_SETLK, &lock) == 0;
      if (held && hold == Hold::OpenFileLock) held = ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
      if (held && hold == Hold::SharedWritableMap) {
        // The mapping alone holds the file once its descriptor is closed.
        held = ::mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) != MAP_FAILED;
        ::close(fd);
      }
      const char byte = held ? '1' : '0';
      if (::write(ready[1], &byte, 1) != 1 || !held) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    struct pollfd wait_for_child {ready[0], POLLIN, 0};
    char byte = '0';
    const bool ready_in_time =
        ::poll(&wait_for_child, 1, 10'000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!ready_in_time || byte != '1') {
      end();
      throw std::runtime_error("the holder did not take hold");
    }
  }
  ~HolderProcess() { end(); }
  HolderProcess(const HolderProcess&) = delete;
  HolderProcess& operator=(const HolderProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the child has exited (it is reaped then).
  bool exited() {
    if (reaped_) return true;
    int status = 0;
    reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
    return reaped_;
  }
  void end() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace tx::test
