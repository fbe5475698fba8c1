// Sending a file to a socket without the signal a reset peer would raise.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tx::http {

// sendfile(2), but a peer that went away gives EPIPE and never SIGPIPE.
// SIGPIPE stays blocked on the calling thread from its first call on.
ssize_t sendfile_without_sigpipe(int socket_fd, int file_fd, off_t* offset, std::size_t count);

}  // namespace tx::http
