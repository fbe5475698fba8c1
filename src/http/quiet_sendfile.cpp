#include "http/quiet_sendfile.h"

#include <pthread.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <csignal>

namespace tx::http {

// sendfile cannot be told MSG_NOSIGNAL: on a connection the peer reset it
// raises SIGPIPE, whose default action ends the whole process without a
// word. The signal stays blocked on this thread for the call, and one the
// call raised is taken off again before it is unblocked.
ssize_t sendfile_without_sigpipe(int socket_fd, int file_fd, off_t* offset, std::size_t count) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t sent = ::sendfile(socket_fd, file_fd, offset, count);
  const int sent_errno = errno;
  if (sent < 0 && sent_errno == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = sent_errno;
  return sent;
}

}  // namespace tx::http
