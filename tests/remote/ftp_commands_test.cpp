// The remote commands on FTP sessions when a server holds its work: other
// sessions go on being served, and disconnecting ends the held work at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "json/json.h"
#include "remote/remote_state.h"
#include "remote/support/ftp_servers.h"
#include "test_support/app_fixture.h"
#include "test_support/wait_deadline.h"

namespace tx::remote::ftp_commands_test {
namespace {

using namespace std::chrono_literals;
using test::FtpStandIn;
using test::StandInAnswer;

// Limits far beyond the test's waits: only aborting the session can end
// the held listing in time.
RemoteLimits patient_limits() {
  RemoteLimits limits;
  limits.ftp.stall = 300s;
  limits.ftp.min_rate = 1;
  limits.ftp.overall = 300s;
  return limits;
}

json::Value config_of(const FtpStandIn& server, const std::string& id) {
  const RemoteConfig c = server.config();
  return {{"id", id},          {"host", c.host},         {"port", c.port},
          {"username", c.username}, {"password", *c.password}, {"protocol", "ftp"}};
}

void wait_for_command(const FtpStandIn& server, const std::string& command) {
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  const auto received = [&] {
    const auto commands = server.commands();
    return std::ranges::find(commands, command) != commands.end();
  };
  while (!received()) {
    if (std::chrono::steady_clock::now() > until) throw test::WaitTimedOut("the server to get " + command, test::wait_deadline());
    std::this_thread::sleep_for(10ms);
  }
}

TEST(FtpCommands, AHeldListingHoldsNoOtherSessionAndEndsOnDisconnect) {
  test::AppFixture app;
  app.app().states().manage<RemoteState>(patient_limits());
  // One line, then nothing more for as long as the test lasts.
  FtpStandIn slow([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "LIST /") {
      return StandInAnswer{.reply = "226 Done", .send = "-rw-r--r-- 1 o g 3 Jan 1 2020 first\r\n", .hold = true};
    }
    return std::nullopt;
  });
  FtpStandIn other([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "LIST /") return StandInAnswer{.reply = "226 Done", .send = "-rw-r--r-- 1 o g 3 Jan 1 2020 b\r\n"};
    return std::nullopt;
  });
  ASSERT_EQ(app.run("connect_remote", {{"config", config_of(slow, "slow")}}), R"(ok "slow")");
  ASSERT_EQ(app.run("connect_remote", {{"config", config_of(other, "other")}}), R"(ok "other")");

  test::ReplyLog held;
  app::invoke_command(app.app(), app.call("list_remote", {{"sessionId", "slow"}, {"path", "/"}}, held));
  wait_for_command(slow, "LIST /");
  // A call on the same session waits for its turn.
  test::ReplyLog queued;
  app::invoke_command(app.app(), app.call("remote_read_file", {{"sessionId", "slow"}, {"path", "/f"}}, queued));

  EXPECT_EQ(app.run("list_remote", {{"sessionId", "other"}, {"path", "/"}}),
            R"(ok [{"name":"b","is_dir":false,"size":3,"modified":"2020-01-01 00:00:00"}])");
  EXPECT_TRUE(held.outcomes().empty());

  const auto disconnecting = std::chrono::steady_clock::now();
  EXPECT_EQ(app.run("disconnect_remote", {{"sessionId", "slow"}}), "ok null");
  const auto ended = held.wait_for(1, test::wait_deadline());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(test::describe(ended[0]),
            "err Both LIST and MLSD failed. LIST error: Connection error: Software caused connection abort (os error "
            "103). MLSD error: Connection error: Software caused connection abort (os error 103)");
  const auto waiting = queued.wait_for(1, test::wait_deadline());
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(test::describe(waiting[0]), "err Session not found");
  EXPECT_LT(std::chrono::steady_clock::now() - disconnecting, 10s);
  // Nothing was retried on a new connection.
  EXPECT_EQ(slow.connections(), 1);
  EXPECT_EQ(app.run("list_remote", {{"sessionId", "other"}, {"path", "/"}}).substr(0, 4), "ok [");
}

}  // namespace
}  // namespace tx::remote::ftp_commands_test
