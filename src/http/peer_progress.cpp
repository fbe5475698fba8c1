#include "http/peer_progress.h"

// The kernel's own tcp_info: the C library's copy of it lacks the byte
// counters. Kept apart from the networking headers that include that copy.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace tx::http {

std::optional<std::uint64_t> bytes_acked_by_peer(int socket_fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket_fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // An older kernel fills a shorter record without the counter.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return info.tcpi_bytes_acked;
}

}  // namespace tx::http
