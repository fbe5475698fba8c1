// The test process's own network namespace, entered before main: its
// loopback device up and carrying 11.0.0.1 and 2600::1, addresses the
// public-address rule accepts, so a server there can stand in for a public
// one without any packet leaving the machine.
#pragma once

#include <string>

namespace tx::test_net {

// Empty when the namespace is ready; otherwise what failed (it needs root).
const std::string& private_network_failure();

inline constexpr const char* kPublicV4 = "11.0.0.1";
inline constexpr const char* kPublicV6 = "2600::1";

}  // namespace tx::test_net
