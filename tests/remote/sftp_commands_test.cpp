// The remote commands over SFTP against a real OpenSSH server on loopback:
// each command's results and texts, the connect steps and their failures,
// the host-key trust, session replacement, and uploads that replace a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "json/json.h"
#include "remote/remote_state.h"
#include "support/sshd_fixture.h"
#include "support/tcp_relay.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::remote {
namespace {

namespace stdfs = std::filesystem;
using test::SshdFixture;

class SftpCommands : public ::testing::Test {
 protected:
  explicit SftpCommands(RemoteLimits limits = {})
      : app_(core::AppOptions{.config_dir = {.override_dir = config_.path()}}) {
    app_.app().states().manage<RemoteState>(limits);
  }

  json::Value config(const SshdFixture& server, const std::string& id = "s1") const {
    return config(server, server.port(), id);
  }
  // The same server reached through another port (a relay's).
  json::Value config(const SshdFixture& server, std::uint16_t port, const std::string& id = "s1") const {
    return {{"id", id},     {"name", "test"},          {"host", "127.0.0.1"}, {"port", port},
            {"username", server.user()}, {"password", server.password()}, {"protocol", "sftp"}};
  }
  std::string connect(const json::Value& config) { return run("connect_remote", {{"config", config}}); }
  std::string run(const std::string& command, json::Value args) { return app_.run(command, std::move(args)); }
  // The listing as "name dir size" lines, the time checked for its shape.
  std::vector<std::string> listing(const std::string& path, const std::string& id = "s1") {
    const std::string reply = run("list_remote", {{"sessionId", id}, {"path", path}});
    EXPECT_TRUE(reply.starts_with("ok ")) << reply;
    std::vector<std::string> lines;
    if (!reply.starts_with("ok ")) return lines;
    for (const auto& entry : json::Value::parse(reply.substr(3))) {
      const std::string modified = entry["modified"].get<std::string>();
      EXPECT_EQ(modified.size(), 19u) << modified;  // "%Y-%m-%d %H:%M:%S"
      lines.push_back(entry["name"].get<std::string>() + (entry["is_dir"].get<bool>() ? " dir " : " file ") +
                      std::to_string(entry["size"].get<std::uint64_t>()));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  stdfs::path known_hosts() const { return config_.path() / "known_hosts"; }

  test::TempDir config_;
  test::AppFixture app_;
};

TEST_F(SftpCommands, EachCommandAnswersWithItsResultOrItsText) {
  SshdFixture server;
  ASSERT_EQ(connect(config(server)), R"(ok "s1")");
  server.put_folder("full");
  server.put_file("full/inside.txt", "x");
  server.put_file(std::string("bad\xff") + ".bin", "abc");

  struct Case {
    const char* command;
    json::Value args;
    std::string expected;
  };
  const json::Value s = "s1";
  const Case cases[] = {
      {"remote_mkdir", {{"sessionId", s}, {"path", "docs"}}, "ok null"},
      {"remote_mkdir", {{"sessionId", s}, {"path", "docs"}}, "err SFTP mkdir failed: [SFTP(4)] failure"},
      {"remote_write_file", {{"sessionId", s}, {"path", "docs/a.txt"}, {"content", {104, 105}}}, "ok null"},
      {"remote_read_file", {{"sessionId", s}, {"path", "docs/a.txt"}}, "ok [104,105]"},
      // Backslashes reach the server as slashes.
      {"remote_read_file", {{"sessionId", s}, {"path", "docs\\a.txt"}}, "ok [104,105]"},
      {"remote_write_file", {{"sessionId", s}, {"path", "docs\\empty"}, {"content", json::Value::array()}}, "ok null"},
      {"remote_read_file", {{"sessionId", s}, {"path", "docs/empty"}}, "ok []"},
      {"remote_rename", {{"sessionId", s}, {"oldPath", "docs/a.txt"}, {"newPath", "docs/b.txt"}}, "ok null"},
      {"remote_read_file", {{"sessionId", s}, {"path", "docs/a.txt"}}, "err SFTP open failed: [SFTP(2)] no such file"},
      {"remote_rename", {{"sessionId", s}, {"oldPath", "docs/a.txt"}, {"newPath", "docs/c.txt"}},
       "err SFTP rename failed: [SFTP(2)] no such file"},
      {"list_remote", {{"sessionId", s}, {"path", "nowhere"}},
       "err Failed to read SFTP directory: [SFTP(2)] no such file"},
      {"remote_delete", {{"sessionId", s}, {"path", "nowhere"}}, "err SFTP stat failed: [SFTP(2)] no such file"},
      // Never recursive: the folder and what it holds stay.
      {"remote_delete", {{"sessionId", s}, {"path", "full"}}, "err SFTP rmdir failed: [SFTP(4)] failure"},
      {"remote_read_file", {{"sessionId", s}, {"path", "full/inside.txt"}}, "ok [120]"},
      {"remote_read_file", {{"sessionId", s}, {"path", std::string("docs/a\0b", 8)}},
       "err SFTP open failed: [Session(-34)] path provided contains a 0 byte"},
      {"remote_mkdir", {{"sessionId", s}, {"path", std::string("x\0", 2)}},
       "err SFTP mkdir failed: [Session(-34)] path provided contains a 0 byte"},
      {"remote_write_file", {{"sessionId", s}, {"path", "docs/big"}, {"content", {1, 256}}},
       "err invalid args `content` for command `remote_write_file`: invalid value: integer `256`, expected u8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.command, c.args), c.expected) << c.command << " " << c.args.dump();
  }
  EXPECT_FALSE(stdfs::exists(server.home() / "docs/big"));
  EXPECT_EQ(listing("."), (std::vector<std::string>{"? file 3", "docs dir 4096", "full dir 4096"}));
  EXPECT_EQ(listing("docs"), (std::vector<std::string>{"b.txt file 2", "empty file 0"}));
  EXPECT_EQ(server.file_content("docs/empty"), "");

  for (const char* path : {"docs/b.txt", "docs/empty", "docs"}) {
    EXPECT_EQ(run("remote_delete", {{"sessionId", s}, {"path", path}}), "ok null") << path;
  }
  EXPECT_FALSE(stdfs::exists(server.home() / "docs"));

  EXPECT_EQ(run("disconnect_remote", {{"sessionId", s}}), "ok null");
  EXPECT_EQ(run("disconnect_remote", {{"sessionId", s}}), "ok null");
  EXPECT_EQ(run("list_remote", {{"sessionId", s}, {"path", "."}}), "err Session not found");
}

TEST_F(SftpCommands, ConnectFailuresNameTheirStep) {
  SshdFixture server;
  json::Value no_password = config(server);
  no_password["password"] = nullptr;
  json::Value wrong_password = config(server);
  wrong_password["password"] = "not-it";
  // The handshake ran (the key is now known) before the password was missed.
  EXPECT_EQ(connect(no_password), "err Password required for SFTP");
  EXPECT_TRUE(stdfs::exists(known_hosts()));
  EXPECT_EQ(stdfs::status(known_hosts()).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_EQ(connect(wrong_password),
            "err SSH Authentication failed: [Session(-18)] Authentication failed (username/password)");
  EXPECT_NE(server.log().find("Failed password for " + server.user()), std::string::npos) << server.log();

  json::Value closed = config(server);
  closed["port"] = 1;  // nothing listens on loopback port 1
  EXPECT_EQ(connect(closed), "err TCP Connection failed: Connection refused (os error 111)");
  json::Value shouting = config(server);
  shouting["protocol"] = "SFTP";
  EXPECT_EQ(connect(shouting), "err Unsupported protocol");
  EXPECT_EQ(run("list_remote", {{"sessionId", "s1"}, {"path", "."}}), "err Session not found");
}

TEST_F(SftpCommands, AChangedHostKeyIsRefusedBeforeAnyPassword) {
  SshdFixture server;
  {
    std::ofstream(known_hosts()) << "# kept\n[127.0.0.1]:" << server.port() << " " << server.other_public_key() << "\n";
  }
  EXPECT_EQ(connect(config(server)),
            "err SSH Host key verification failed: host key changed for 127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(server.log().find("password"), std::string::npos) << server.log();

  // With the stale line gone the server is trusted afresh and its key stored.
  std::ofstream(known_hosts()) << "# kept\n";
  EXPECT_EQ(connect(config(server)), R"(ok "s1")");
  EXPECT_EQ(connect(config(server, "s2")), R"(ok "s2")");
  std::ifstream lines(known_hosts());
  std::vector<std::string> stored;
  for (std::string line; std::getline(lines, line);) stored.push_back(line);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], "# kept");
  EXPECT_TRUE(stored[1].starts_with("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 AAAA")) << stored[1];
}

TEST_F(SftpCommands, TheSameIdKeepsTheNewerSessionAndAFailedReconnectKeepsTheOlder) {
  SshdFixture first;
  SshdFixture second;
  first.put_file("on-first", "1");
  second.put_file("on-second", "2");
  ASSERT_EQ(connect(config(first)), R"(ok "s1")");
  json::Value broken = config(second);
  broken["password"] = "not-it";
  EXPECT_TRUE(connect(broken).starts_with("err SSH Authentication failed"));
  EXPECT_EQ(listing("."), std::vector<std::string>{"on-first file 1"});
  ASSERT_EQ(connect(config(second)), R"(ok "s1")");
  EXPECT_EQ(listing("."), std::vector<std::string>{"on-second file 1"});
}

TEST_F(SftpCommands, AnUploadReplacesAFileWholeAndKeepsItsMode) {
  SshdFixture server;
  server.put_file("notes.txt", "old content", 0640);
  ASSERT_EQ(connect(config(server)), R"(ok "s1")");
  EXPECT_EQ(run("remote_write_file", {{"sessionId", "s1"}, {"path", "notes.txt"}, {"content", {110, 101, 119}}}),
            "ok null");
  EXPECT_EQ(server.file_content("notes.txt"), "new");
  EXPECT_EQ(stdfs::status(server.home() / "notes.txt").permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_EQ(run("remote_write_file", {{"sessionId", "s1"}, {"path", "fresh.txt"}, {"content", {1}}}), "ok null");
  EXPECT_EQ(stdfs::status(server.home() / "fresh.txt").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read | stdfs::perms::others_read);
  EXPECT_EQ(listing("."), (std::vector<std::string>{"fresh.txt file 1", "notes.txt file 3"}));

  // No sibling can be made in a folder the account may not add to: the
  // file is written in place.
  server.put_folder("locked");
  server.put_file("locked/f", "old");
  stdfs::permissions(server.home() / "locked", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  EXPECT_EQ(run("remote_write_file", {{"sessionId", "s1"}, {"path", "locked/f"}, {"content", {50}}}), "ok null");
  EXPECT_EQ(server.file_content("locked/f"), "2");
}

// The server may not write files above 64 KiB, so a 128 KiB upload breaks
// half way: the old content stays and no temporary sibling is left.
TEST_F(SftpCommands, ABrokenUploadKeepsTheOldContent) {
  SshdFixture server(SshdFixture::Options{.file_size_limit = 64 * 1024});
  server.put_file("notes.txt", "old content");
  ASSERT_EQ(connect(config(server)), R"(ok "s1")");
  json::Value content = json::Value::array();
  for (int i = 0; i < 128 * 1024; ++i) content.push_back(i % 256);
  EXPECT_EQ(run("remote_write_file", {{"sessionId", "s1"}, {"path", "notes.txt"}, {"content", content}}),
            "err SFTP write failed: [SFTP(4)] failure");
  EXPECT_EQ(server.file_content("notes.txt"), "old content");
  EXPECT_EQ(listing("."), std::vector<std::string>{"notes.txt file 11"});
  // The session is still usable after the failure.
  EXPECT_EQ(run("remote_read_file", {{"sessionId", "s1"}, {"path", "notes.txt"}}).substr(0, 8), "ok [111,");
}

TEST_F(SftpCommands, AFileAboveTheWholeFileLimitIsNotRead) {
  SshdFixture server;
  server.put_file("huge", "");
  stdfs::resize_file(server.home() / "huge", 268'435'457);  // sparse
  ASSERT_EQ(connect(config(server)), R"(ok "s1")");
  EXPECT_EQ(run("remote_read_file", {{"sessionId", "s1"}, {"path", "huge"}}),
            "err SFTP read failed: file exceeds the 268435456-byte limit");
}

// Waits of two seconds, so a stalled server fails the read quickly.
class SftpBrokenCommands : public SftpCommands {
 protected:
  SftpBrokenCommands() : SftpCommands(quick_limits()) {}
  static RemoteLimits quick_limits() {
    RemoteLimits limits;
    limits.sftp.wait = std::chrono::seconds(2);
    return limits;
  }
};

// A read that breaks part way, on a server that stalls or a connection that
// drops, fails with the read's text; once the session is gone nothing of it
// stays allocated (libssh2 keeps a file handle whose close did not finish,
// and the channel and session behind it, unless the socket is dead first).
TEST_F(SftpBrokenCommands, AReadBrokenPartWayFailsAndLeavesNothingAllocated) {
  SshdFixture server;
  server.put_file("big", std::string(8 * 1024 * 1024, 'x'));
  for (const auto how : {test::TcpRelay::Break::Stall, test::TcpRelay::Break::Drop}) {
    test::TcpRelay relay(server.port());
    ASSERT_EQ(connect(config(server, relay.port())), R"(ok "s1")");
    relay.break_after(1024 * 1024, how);
    const std::string reply = run("remote_read_file", {{"sessionId", "s1"}, {"path", "big"}});
    EXPECT_TRUE(reply.starts_with("err SFTP read failed: [Session(")) << reply.substr(0, 200);
    // The broken session is still stored, and fails at once.
    EXPECT_TRUE(run("remote_read_file", {{"sessionId", "s1"}, {"path", "big"}}).starts_with("err SFTP open failed: "));
    EXPECT_EQ(run("disconnect_remote", {{"sessionId", "s1"}}), "ok null");
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
}  // namespace tx::remote
