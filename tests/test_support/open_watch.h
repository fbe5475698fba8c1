// Tells whether anything opened or read one file while it was watched
// (inotify), for tests that show a FIFO or device is never opened.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

namespace tx::test {

class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& path)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return fd_ >= 0; }
  // True once an open or a read of the file has been reported.
  bool touched() const {
    alignas(inotify_event) char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

}  // namespace tx::test
