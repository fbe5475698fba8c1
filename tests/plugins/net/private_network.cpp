#include "plugins/net/private_network.h"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tx::test_net {
namespace {

std::string enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET) failed (run the tests as root): ") + std::strerror(errno);
  }
  const int status = std::system(
      "ip link set lo up && ip addr add 11.0.0.1/32 dev lo && "
      "ip -6 addr add 2600::1/128 dev lo nodad");
  if (status != 0) return "could not set up the loopback device of the test namespace (ip, iproute2)";
  return {};
}

// Runs while the process is still single-threaded: every thread started
// later (runtime, servers, curl's resolver) lives in the new namespace.
const std::string kFailure = enter_private_network();

}  // namespace

const std::string& private_network_failure() { return kFailure; }

}  // namespace tx::test_net
