// The shell source's root through a real mDNS daemon: avahi-daemon in a
// network namespace of the test's own, on a message bus of the test's own,
// with one host announcing SMB. Nothing leaves the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "core/runtime.h"
#include "remote/network_discovery.h"
#include "remote/network_sources.h"
#include "remote/support/network_daemons.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::remote::host_browse_test {
namespace {

// libdbus reads the system bus's address once per process, so every test
// here shares one bus, which lives until the process ends.
const std::string& process_system_bus() {
  static const test::TempDir folder;
  static const test::TestBus bus(folder.path());
  static const test::EnvironmentOverride variable("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  return bus.address();
}

TEST(AnnouncedHosts, AnSmbHostAppearsInAForcedRootListing) {
  const std::string& bus = process_system_bus();
  test::TempDir folder;
  test::NamespacedAvahi avahi(folder.path(), bus);
  const std::string host = "TXNAS" + std::to_string(::getpid());
  test::DaemonProcess announce({"avahi-publish", "-s", host, "_smb._tcp", "445"}, folder.path() / "publish.log",
                               {"DBUS_SYSTEM_BUS_ADDRESS=" + bus});
  announce.wait_for_log("Established under name", "avahi-publish to announce " + host);

  operations::Clock clock;
  NetworkRootCache cache(clock);
  core::Runtime runtime(1, 4);
  // The real shell source; the networking view would browse the machine's
  // own network, so it stays quiet here.
  NetworkSources sources = system_network_sources();
  sources.list_printers = [] { return std::vector<NetworkResource>{}; };
  sources.wnet = [](const auto&) { return std::vector<NetworkResource>{}; };
  const NetworkDiscovery discovery{sources, DiscoveryLimits{},  &cache,
                                   [&runtime](std::function<void()> work) { runtime.post_blocking(std::move(work)); }};

  const auto listing = enumerate_network(discovery, "NETWORK://", true);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, host);
  EXPECT_EQ(listing[0].path, "\\\\" + host);
  EXPECT_TRUE(listing[0].is_server);
  EXPECT_EQ(listing[0].resource_type, "server");
  ASSERT_TRUE(cache.get());
}

TEST(AnnouncedHosts, NoDaemonOnTheBusGivesNothingAtOnce) {
  process_system_bus();
  auto hosts = std::async(std::launch::async, [] { return browse_smb_hosts(std::chrono::hours(1)); });
  EXPECT_TRUE(test::get_within(hosts, "a browse without an mDNS daemon to give up").empty());
}

}  // namespace
}  // namespace tx::remote::host_browse_test
