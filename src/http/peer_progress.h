// How much of what we sent the peer has taken, as the kernel counts it.
#pragma once

#include <cstdint>
#include <optional>

namespace tx::http {

// Bytes the peer has acknowledged over the connection's life; null when the
// kernel does not say (not a TCP socket).
std::optional<std::uint64_t> bytes_acked_by_peer(int socket_fd);

}  // namespace tx::http
