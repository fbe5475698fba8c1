// Share listings from a real smbd, a stopped one and a server that never
// answers, each inside a network namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "remote/share_listing.h"
#include "remote/smb_browse.h"
#include "remote/support/network_namespace.h"
#include "remote/support/smb_server.h"

namespace tx::remote {
namespace {

// The SMB client connects to the standard port, free in a fresh namespace.
constexpr std::uint16_t kPort = 445;

// As the command starts it: the listing on a thread that may outlive the wait.
const JobStarter kOnItsOwnThread = [](std::function<void()> job) {
  std::thread(std::move(job)).detach();
};
const SmbLister kSmbClient = [](const std::string& url) { return list_smb_location(url, 8'000); };

// The names listed, or the failure's text.
std::string listed(const Result<std::vector<NetworkResource>>& shares) {
  if (!shares) return shares.error().text();
  std::string text;
  for (const NetworkResource& share : *shares)
    text += (text.empty() ? "" : ",") + share.name + "=" + share.path;
  return text;
}

TEST(ShareServer, ListsFileSharesThenRefusesOnceStopped) {
  const std::string answer = test::in_network_namespace([] {
    test::SmbClientHome client;
    test::SmbServer server(kPort, {{"Music"}, {"apps"}, {"Backup"}, {"hidden$"}, {"laser", true}});
    // The fixture serves what the listing must leave out.
    std::string raw;
    const auto entries = list_smb_location("smb://127.0.0.1");
    if (!entries) return "raw listing failed: " + entries.error().text() + "; smbd: " + server.log();
    for (const SmbEntry& entry : *entries) {
      if (entry.name == "hidden$" && entry.kind == SmbEntryKind::FileShare) raw += "hidden$ ";
      if (entry.name == "laser" && entry.kind == SmbEntryKind::PrinterShare) raw += "laser ";
      if (entry.name == "IPC$" && entry.kind == SmbEntryKind::IpcShare) raw += "IPC$ ";
    }
    std::string text = "served: " + raw + "| listed: " +
                       listed(read_server_shares("NETWORK://\\\\127.0.0.1\\", test::wait_deadline(),
                                                 kOnItsOwnThread, kSmbClient));
    server.stop();
    text += " | stopped: " + listed(read_server_shares("127.0.0.1", test::wait_deadline(),
                                                        kOnItsOwnThread, kSmbClient));
    return text;
  });
  EXPECT_EQ(answer,
            "served: hidden$ laser IPC$ | listed: apps=\\\\127.0.0.1\\apps,"
            "Backup=\\\\127.0.0.1\\Backup,Music=\\\\127.0.0.1\\Music"
            " | stopped: NetShareEnum failed with code 111");
}

TEST(ShareServer, SilentServerTimesOutWithinTheWait) {
  const std::string answer = test::in_network_namespace([] {
    test::SmbClientHome client;
    test::SilentListener silent(kPort);
    // Far below the client's own limit per exchange (8 s), whose failure
    // would read "NetShareEnum failed with code 110": the wait decides.
    return listed(read_server_shares("127.0.0.1", std::chrono::milliseconds(500), kOnItsOwnThread,
                                     kSmbClient));
  });
  EXPECT_EQ(answer, "Timed out while reading server shares");
}

}  // namespace
}  // namespace tx::remote
