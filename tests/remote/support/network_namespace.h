// Runs a piece of a test inside a network namespace of its own, where only a
// loopback interface exists: servers it starts there (smbd, a silent
// listener) take any port, and nothing reaches or leaves the machine's
// network. Needs root, as the tests run here and in CI.
//
// The piece runs in a fresh run of the test binary with only this test,
// started through unshare(1) in new network and process namespaces: a plain
// fork of a process with threads could inherit a held lock, and the process
// namespace ends every server the piece started (and their children) the
// moment the run ends, however it ends: a run past the deadline is killed
// with all of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "test_support/wait_deadline.h"

namespace tx::test {

// What `body` answered inside the namespace, or a text that says why it gave
// no answer (it threw, its run died, the deadline passed, no namespace).
std::string in_network_namespace(const std::function<std::string()>& body,
                                 std::chrono::milliseconds deadline = 3 * wait_deadline());

// Inside the namespace: waits until something accepts TCP connections on
// 127.0.0.1:`port`, failing (WaitTimedOut) at the deadline.
void wait_for_listener(std::uint16_t port, std::chrono::milliseconds deadline = wait_deadline());

// A socket that takes connections on 127.0.0.1:`port` (the system completes
// them) and never answers a byte; closed with the object.
class SilentListener {
 public:
  explicit SilentListener(std::uint16_t port);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace tx::test
