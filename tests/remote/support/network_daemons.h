// Daemons of the discovery tests: a message bus of their own and the mDNS
// daemon inside a network namespace, so nothing a test announces leaves
// the machine's test folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tx::test {

// A program run with its output in a log file; ended (TERM, then KILL) and
// reaped when the object goes, on every path.
class DaemonProcess {
 public:
  DaemonProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                const std::vector<std::string>& extra_environment = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // The log's text once it holds `text`; throws WaitTimedOut naming `what`
  // when the deadline passes or the program ends first.
  std::string wait_for_log(std::string_view text, std::string_view what) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// Throws with a text naming scripts/setup when `program` is not installed.
void require_program(std::string_view program);

// dbus-daemon on a socket in `folder`, any name may be owned.
class TestBus {
 public:
  explicit TestBus(const std::filesystem::path& folder);
  const std::string& address() const { return address_; }

 private:
  DaemonProcess daemon_;
  std::string address_;
};

// avahi-daemon on `bus`, in a network namespace of its own with only the
// loopback interface (as root: unshare -n), its run folder private.
class NamespacedAvahi {
 public:
  NamespacedAvahi(const std::filesystem::path& folder, const std::string& bus_address);

 private:
  DaemonProcess daemon_;
};

}  // namespace tx::test
