#include "http/quiet_sendfile.h"

#include <pthread.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <csignal>

namespace tx::http {

namespace {

sigset_t pipe_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

}  // namespace

// sendfile cannot be told MSG_NOSIGNAL: on a connection the peer reset it
// raises SIGPIPE, whose default action ends the whole process without a
// word. The signal is blocked on the sending thread from its first call on
// (three system calls a file saved on every later one), and one a failed
// call left pending is taken off, so it can never arrive later.
ssize_t sendfile_without_sigpipe(int socket_fd, int file_fd, off_t* offset, std::size_t count) {
  static const sigset_t pipe_signal = pipe_signal_set();
  thread_local bool blocked = false;
  if (!blocked) {
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    blocked = true;
  }
  const ssize_t sent = ::sendfile(socket_fd, file_fd, offset, count);
  const int sent_errno = errno;
  if (sent < 0 && sent_errno == EPIPE) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  errno = sent_errno;
  return sent;
}

}  // namespace tx::http
