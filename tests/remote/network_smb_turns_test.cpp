// The SMB client library is not safe from two threads at once: discovery's
// two sources, share listings and sign-ins running side by side must take
// turns with it, and a caller queued behind a slow one gives up by its own
// limit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "remote/smb_browse.h"
#include "remote/smb_library.h"
#include "remote/support/network_namespace.h"
#include "remote/support/smb_server.h"
#include "test_support/app_fixture.h"

namespace tx::remote {
namespace {

// The SMB client connects to the standard port, free in a fresh namespace.
constexpr std::uint16_t kPort = 445;
constexpr int kRounds = 100;

struct Request {
  std::string command;
  json::Value args;
};

// All at once, the way the interface may send them; each round writes the
// server one of two ways. Discovery alone already runs two callers of the
// library side by side (its shell and networking-view sources).
std::vector<Request> one_round(int round) {
  const bool bare = round % 2 == 0;
  return {{"enumerate_network", {{"path", bare ? "\\\\127.0.0.1" : "NETWORK://\\\\127.0.0.1"}}},
          {"enumerate_server_shares", {{"server", bare ? "127.0.0.1" : "\\\\127.0.0.1\\"}}},
          {"authenticate_network_share", {{"path", "\\\\127.0.0.1\\Music"}}}};
}

TEST(SmbTurns, ParallelDiscoveryListingsAndSignInsAgreeEveryRound) {
  const std::string answer = test::in_network_namespace([] {
    test::SmbClientHome client;
    test::SmbServer server(kPort, {{"Music"}, {"apps"}});
    test::AppFixture fixture;
    // Per command, each distinct reply and how many rounds gave it.
    std::map<std::string, std::map<std::string, int>> replies;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Request> requests = one_round(round);
      std::vector<std::unique_ptr<test::ReplyLog>> logs;
      for (Request& request : requests) {
        logs.push_back(std::make_unique<test::ReplyLog>());
        app::invoke_command(fixture.app(), fixture.call(request.command, std::move(request.args), *logs.back()));
      }
      for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto outcomes = logs[i]->wait_for(1, test::wait_deadline());
        if (outcomes.size() != 1)
          return fmt::format("round {}: {} gave {} replies", round, requests[i].command, outcomes.size());
        ++replies[requests[i].command][test::describe(outcomes.front())];
      }
    }
    std::string text;
    for (const auto& [command, seen] : replies) {
      for (const auto& [reply, rounds] : seen) text += fmt::format("{} x{}: {}\n", command, rounds, reply);
    }
    return text;
  });
  // The shell view keeps the server's order, the share listing sorts.
  const std::string shell_view =
      R"([{"name":"Music","path":"\\\\127.0.0.1\\Music","is_server":true,"resource_type":"server"},)"
      R"({"name":"apps","path":"\\\\127.0.0.1\\apps","is_server":true,"resource_type":"server"}])";
  const std::string shares =
      R"([{"name":"apps","path":"\\\\127.0.0.1\\apps","is_server":false,"resource_type":"share"},)"
      R"({"name":"Music","path":"\\\\127.0.0.1\\Music","is_server":false,"resource_type":"share"}])";
  EXPECT_EQ(answer, fmt::format("authenticate_network_share x100: err no display\n"
                                "enumerate_network x100: ok {}\n"
                                "enumerate_server_shares x100: ok {}\n",
                                shell_view, shares));
}

TEST(SmbTurns, ACallerQueuedBehindAnotherGivesUpByItsOwnLimit) {
  auto held = use_smb_library(std::chrono::seconds(1));
  if (!held) GTEST_SKIP() << "no SMB client library: " << held.error().text();
  // Held here until the queued call has answered: it cannot have met a
  // server, so its failure is the wait for its turn.
  auto queued = std::async(std::launch::async, [] {
    const auto start = std::chrono::steady_clock::now();
    auto listed = list_smb_location("smb://127.0.0.1", 200);
    return std::pair(std::move(listed), std::chrono::steady_clock::now() - start);
  });
  ASSERT_EQ(queued.wait_for(test::wait_deadline()), std::future_status::ready)
      << "the queued listing never gave up";
  const auto [listed, took] = queued.get();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().os_code(), ETIMEDOUT);
  EXPECT_GE(took, std::chrono::milliseconds(200));

  // No limit at all is no call: the library would read 0 as "wait for ever".
  EXPECT_EQ(list_smb_location("smb://127.0.0.1", 0).error().os_code(), ETIMEDOUT);
}

}  // namespace
}  // namespace tx::remote
