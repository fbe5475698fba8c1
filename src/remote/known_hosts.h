// Trust on first use for SSH servers: the first key a server shows is kept
// in the configuration folder's "known_hosts" (OpenSSH's format, one line
// "[host]:port key-type base64-key" per server, mode 0600) without asking;
// a server that later shows any other key is refused before a credential
// is sent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::remote {

inline constexpr std::string_view kKnownHostsFileName = "known_hosts";

// Accepts `key` (the server's public key blob as SSH sends it) for
// host:port, storing it when the server is new. A changed key fails with
// "host key changed for {host}:{port}"; a file that cannot be read or
// written fails with the system's text.
Result<void> verify_host_key(const std::filesystem::path& known_hosts, std::string_view host,
                             std::uint16_t port, std::span<const unsigned char> key);

}  // namespace tx::remote
