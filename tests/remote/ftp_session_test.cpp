// An FTP session against a scripted stand-in: the steps of connecting and
// which text each failure carries, the listing fallback, the replacing
// upload, stalls, a dropped connection and the refused paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "remote/ftp_session.h"
#include "remote/support/ftp_servers.h"
#include "test_support/result_text.h"

namespace tx::remote::ftp_session_test {
namespace {

using namespace std::chrono_literals;
using test::FtpStandIn;
using test::StandInAnswer;
using test::StandInScript;

// Short waits for the scenarios that must run out; the stand-in answers
// everything else at once.
constexpr FtpLimits kQuick{.connect = 5s, .reply = 1s, .stall = 1s};

// Connects and hands over the session itself, throwing on failure so that a broken setup ends the
// test with the client's own text instead of dereferencing an empty result. The default limits are
// those of FtpLimits, not kQuick, so a scenario that must run out has to pass its own.
std::unique_ptr<FtpSession> connected(const FtpStandIn& server, FtpLimits limits = {}, bool passive = true) {
  auto session = FtpSession::connect(server.config(passive), limits);
  if (!session) throw std::runtime_error(session.error().text());
  return std::move(*session);
}

// The commands after the login, without the client's own TYPE, SIZE and
// data-connection set-up.
std::vector<std::string> operation_commands(const FtpStandIn& server) {
  std::vector<std::string> kept;
  for (const auto& command : server.commands()) {
    // A command without an argument has no space: find then gives npos and substr keeps the whole
    // text, so "PASV" stays "PASV" while "USER tester" becomes "USER".
    const std::string verb = command.substr(0, command.find(' '));
    // SIZE is not among the dropped verbs. The write tests rely on that, since they expect the
    // SIZE probe as the first command of an upload.
    if (verb != "USER" && verb != "PASS" && verb != "PWD" && verb != "TYPE" && verb != "PASV" && verb != "PORT" &&
        verb != "REST") {
      kept.push_back(command);
    }
  }
  return kept;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
// The view's length decides how many bytes result, with no terminating NUL added: "new" gives
// three bytes. The size limit scenario counts on this.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct ConnectCase {
  const char* name;
  std::string greeting;
  std::function<std::optional<StandInAnswer>(const std::string&)> script;
  std::string expected;
};

// The text before the first colon names the step that failed, and the rest carries the server's
// reply code and words or the system error. Comparing whole strings pins both parts, so a change
// of wording in the client shows up here.
TEST(FtpSessionConnect, EachStepFailsWithItsOwnText) {
  const std::vector<ConnectCase> cases = {
      {"refused greeting", "421 Too many users", {}, "FTP Connection failed: Invalid response: [421] Too many users"},
      {"no greeting", "", {}, "FTP Connection failed: Connection error: Connection timed out (os error 110)"},
      {"wrong password",
       "220 ready",
       [](const std::string& c) -> std::optional<StandInAnswer> {
         // Matched by prefix because the command carries the password as its argument; "TYPE I" in
         // the next row has a fixed argument and is compared whole.
         if (c.starts_with("PASS")) return StandInAnswer{"530 Login incorrect."};
         return std::nullopt;
       },
       "FTP Authentication failed: Invalid response: [530] Login incorrect."},
      {"binary mode refused",
       "220 ready",
       [](const std::string& c) -> std::optional<StandInAnswer> {
         if (c == "TYPE I") return StandInAnswer{"504 Type not allowed"};
         return std::nullopt;
       },
       "FTP failed to set binary mode: Invalid response: [504] Type not allowed"},
  };
  for (const auto& c : cases) {
    FtpStandIn server(c.script, c.greeting);
    // kQuick matters for the row without a greeting, which can end by nothing but a timeout. The
    // row's name is printed on a mismatch, as the loop would otherwise hide which one failed.
    EXPECT_EQ(test::result_text(FtpSession::connect(server.config(), kQuick)), c.expected) << c.name;
  }

  std::uint16_t closed_port = 0;
  {
    FtpStandIn gone;
    closed_port = gone.port();
  }
  RemoteConfig nobody_there = FtpStandIn().config();
  nobody_there.port = closed_port;
  EXPECT_EQ(test::result_text(FtpSession::connect(nobody_there, kQuick)),
            "FTP Connection failed: Connection error: Connection refused (os error 111)");

  // The port is still the closed one, so an attempt to connect could give "Connection refused" at
  // best. The expected "Invalid address" shows that the host text itself is rejected.
  RemoteConfig odd_host = nobody_there;
  odd_host.host = "example.com/x@y";
  EXPECT_EQ(test::result_text(FtpSession::connect(odd_host, kQuick)),
            "FTP Connection failed: Invalid address: example.com/x@y:" + std::to_string(closed_port));
}

// A missing password is no error. With the default answers the client still sends PASS, but empty;
// when USER alone completes the login, it must not send PASS.
TEST(FtpSessionConnect, WithoutPasswordLogsInAsTheUserAlone) {
  {
    FtpStandIn server;
    RemoteConfig config = server.config();
    config.password.reset();
    ASSERT_EQ(test::result_text(FtpSession::connect(config)), "ok");
    const auto commands = server.commands();
    // An assertion, not an expectation, because the next lines index into the list. Three is the
    // least a login can leave here: USER, PASS and TYPE I.
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(commands[0], "USER tester");
    // Both spellings of an empty password are accepted, with and without the space after the verb.
    EXPECT_TRUE(commands[1] == "PASS" || commands[1] == "PASS ") << commands[1];
    EXPECT_NE(std::ranges::find(commands, "TYPE I"), commands.end());
  }
  {
    // A server that lets the user in at USER is not asked for a password.
    FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
      // In FTP, 230 means the user is logged in, whereas 331 would ask for a password.
      if (c.starts_with("USER")) return StandInAnswer{"230 Welcome"};
      return std::nullopt;
    });
    RemoteConfig config = server.config();
    config.password.reset();
    ASSERT_EQ(test::result_text(FtpSession::connect(config)), "ok");
    for (const auto& command : server.commands()) EXPECT_FALSE(command.starts_with("PASS"));
  }
}

TEST(FtpSessionConnect, LineBreaksInCredentialsAreRefusedBeforeConnecting) {
  FtpStandIn server;
  RemoteConfig config = server.config();
  // Sent as it stands, this password would end the PASS line at the CR LF, and the server would
  // read the remainder as a DELE command of its own.
  config.password = "secret\r\nDELE /x";
  EXPECT_EQ(test::result_text(FtpSession::connect(config)),
            "FTP Authentication failed: FTP user names and passwords must not contain CR, LF or NUL characters");
  // No connection at all, not merely no command: the credentials are checked before a socket
  // reaches the server.
  EXPECT_EQ(server.connections(), 0);
}

// Drives one listing through a refused LIST into MLSD and checks three results: the parsed
// entries, the lines printed on the way, and the data connection commands used.
TEST(FtpSessionList, FallsBackToMlsdWhenListIsRefused) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "LIST /pub") return StandInAnswer{"550 LIST not allowed"};
    if (c == "MLSD /pub") {
      // The lines cover a folder without a size, which must come out as 0, and a file name that
      // itself contains a semicolon, so the facts must end at the first space and not at the last
      // semicolon. The stamp 20211231235900 becomes "2021-12-31 23:59:00".
      return StandInAnswer{.reply = "226 Done",
                           .send = "type=cdir;modify=20200101000000; /pub\r\n"
                                   "type=dir;modify=20200101000000; docs\r\n"
                                   "type=file;size=42;modify=20211231235900; a;b.txt\r\n"};
    }
    return std::nullopt;
  });
  std::string lines;
  std::vector<RemoteEntry> entries;
  {
    // Must exist before the session is made, since connecting already prints the first two
    // expected lines.
    test::CapturedStdout output;
    auto session = connected(server);
    auto listed = session->list("/pub");
    lines = output.text();
    ASSERT_EQ(test::result_text(listed), "ok");
    // Moved out because the result ends with this block while the entries are compared after it.
    entries = std::move(*listed);
  }

  // The folder's own line names it by its path: not an entry of it.
  EXPECT_EQ(entries, (std::vector<RemoteEntry>{{"docs", true, 0, "2020-01-01 00:00:00"},
                                                {"a;b.txt", false, 42, "2021-12-31 23:59:00"}}));
  // The count of 3 is of the lines the server sent, including the folder's own, although two
  // entries are returned.
  EXPECT_EQ(lines, "FTP: Connecting to 127.0.0.1:" + std::to_string(server.port()) +
                       " (passive: true)\n"
                       "FTP: Setting Passive mode + NAT workaround\n"
                       "FTP: Listing directory: /pub\n"
                       "FTP: LIST failed (Invalid response: [550] LIST not allowed), trying MLSD fallback...\n"
                       "FTP: Found 3 entries\n");
  // Passive by PASV (its reply names an unroutable address), never EPSV.
  const auto commands = server.commands();
  EXPECT_NE(std::ranges::find(commands, "PASV"), commands.end());
  EXPECT_EQ(std::ranges::find(commands, "EPSV"), commands.end());
}

TEST(FtpSessionList, ReadsDosAndUnixLinesAndNamesBothFailures) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    // An empty path is sent as a bare LIST. The later branch matches "LIST " with its space, so it
    // catches listings with a path and leaves this one alone.
    if (c == "LIST") {
      // The DOS lines need a two-digit year, a 12-hour clock and a grouped size converted:
      // 03-14-21 09:26PM becomes 2021-03-14 21:26:00, and 12,345 becomes 12345. The Unix line is a
      // link, reported under its own name without the target and not as a folder.
      return StandInAnswer{.reply = "226 Done",
                           .send = "03-14-21  09:26PM       <DIR>          Program Files\r\n"
                                   "03-14-21  09:26AM            12,345 setup.exe\r\n"
                                   "lrwxrwxrwx 1 o g 9 Jan 02 2020 docs -> /srv/docs\r\n"};
    }
    if (c.starts_with("LIST ")) return StandInAnswer{"450 Busy"};
    if (c.starts_with("MLSD ")) return StandInAnswer{"500 Unknown command"};
    return std::nullopt;
  });
  auto session = connected(server);
  const auto entries = session->list("");
  ASSERT_EQ(test::result_text(entries), "ok");
  EXPECT_EQ(*entries, (std::vector<RemoteEntry>{{"Program Files", true, 0, "2021-03-14 21:26:00"},
                                                {"setup.exe", false, 12345, "2021-03-14 09:26:00"},
                                                {"docs", false, 9, "2020-01-02 00:00:00"}}));
  // When the fallback fails too, neither reason may be lost: the text carries the LIST error first
  // and then the MLSD error.
  EXPECT_EQ(test::result_text(session->list("/x")),
            "Both LIST and MLSD failed. LIST error: Invalid response: [450] Busy. MLSD error: Invalid response: [500] "
            "Unknown command");
}

// Replacing goes through a temporary sibling: upload there, then rename over the target. Here the
// first rename is refused, which forces the client to delete the old file and rename again.
TEST(FtpSessionWrite, ReplacesThroughASiblingAndDeletesTheOldFileWhenRenameWillNotOverwrite) {
  int renames = 0;
  FtpStandIn server([&renames](const std::string& c) -> std::optional<StandInAnswer> {
    // A 213 reply with a size tells the client that the target exists, which is what makes it
    // choose the sibling.
    if (c == "SIZE /d/f.txt") return StandInAnswer{"213 3"};
    if (c.starts_with("STOR ")) return StandInAnswer{.reply = "226 Stored", .receive = true};
    if (c.starts_with("RNFR ")) return StandInAnswer{"350 Ready"};
    // The counter goes up with each RNTO, so the first gets 553 and the second 250.
    if (c.starts_with("RNTO ")) return StandInAnswer{++renames == 1 ? "553 File exists" : "250 Renamed"};
    if (c.starts_with("DELE ")) return StandInAnswer{"250 Deleted"};
    return std::nullopt;
  });
  auto session = connected(server);
  ASSERT_EQ(test::result_text(session->write_file("/d/f.txt", bytes_of("new content"))), "ok");

  const auto stored = server.stored();
  ASSERT_EQ(stored.size(), 1u);
  // Part of the sibling's name cannot be predicted, so the test takes it from what the server
  // stored and checks its fixed beginning: same folder, leading dot, original name.
  const std::string sibling = stored.begin()->first;
  EXPECT_TRUE(sibling.starts_with("/d/.f.txt.tx-upload-")) << sibling;
  EXPECT_EQ(stored.begin()->second, "new content");
  // The order protects the data: DELE of the old file comes after the new content is completely
  // stored and a rename has been refused. RNFR is sent again because a rename is a pair of
  // commands, and the refused RNTO used up the first.
  EXPECT_EQ(operation_commands(server),
            (std::vector<std::string>{"SIZE /d/f.txt", "STOR " + sibling, "RNFR " + sibling, "RNTO /d/f.txt",
                                      "DELE /d/f.txt", "RNFR " + sibling, "RNTO /d/f.txt"}));
}

TEST(FtpSessionWrite, AFailedReplacingUploadLeavesTheOldFileAndNoSibling) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "SIZE f.txt") return StandInAnswer{"213 3"};
    // The bytes are taken in and then refused in the final reply, so the failure arrives after the
    // whole upload has been sent.
    if (c.starts_with("STOR ")) return StandInAnswer{.reply = "451 Disk trouble", .receive = true};
    if (c.starts_with("DELE ")) return StandInAnswer{"250 Deleted"};
    return std::nullopt;
  });
  auto session = connected(server);
  EXPECT_EQ(test::result_text(session->write_file("f.txt", bytes_of("new"))),
            "FTP write failed: Invalid response: [451] Disk trouble");
  const std::string sibling = server.stored().begin()->first;
  EXPECT_TRUE(sibling.starts_with(".f.txt.tx-upload-")) << sibling;
  // The one DELE names the sibling, and no rename was tried, so the old file was never touched.
  // With a relative path the sibling has no folder in front either.
  EXPECT_EQ(operation_commands(server), (std::vector<std::string>{"SIZE f.txt", "STOR " + sibling, "DELE " + sibling}));
}

TEST(FtpSessionWrite, ANewFileIsStoredUnderItsOwnName) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c.starts_with("STOR ")) return StandInAnswer{.reply = "226 Stored", .receive = true};
    return std::nullopt;
  });
  auto session = connected(server);
  ASSERT_EQ(test::result_text(session->write_file("/new file.txt", bytes_of("x"))), "ok");
  // The probe still comes first, but without a size in its answer there is nothing to protect and
  // the upload goes straight to the target. The space in the name is sent as it is, without
  // quotes.
  EXPECT_EQ(operation_commands(server), (std::vector<std::string>{"SIZE /new file.txt", "STOR /new file.txt"}));
}

TEST(FtpSessionLimits, StallsAndOversizedFilesFailWithTheOperationsText) {
  const StandInScript script = [](const std::string& c) -> std::optional<StandInAnswer> {
    // Three bytes stay under the 4-byte limit set below, so this read can fail by the stall alone.
    // "/big" sends ten and runs into the size limit.
    if (c == "RETR /stall") return StandInAnswer{.reply = "226 Done", .send = "abc", .hold = true};
    if (c == "RETR /big") return StandInAnswer{.reply = "226 Done", .send = "0123456789"};
    // Held without a reply text, so the wait that runs out is the one for a command's answer, not
    // for data.
    if (c == "DELE /slow") return StandInAnswer{.hold = true};
    return std::nullopt;
  };
  FtpLimits limits = kQuick;
  limits.file_bytes = 4;
  {
    FtpStandIn server(script);
    auto session = connected(server, limits);
    // Counted after the login. An equal count later shows that the 5-byte write was refused
    // locally, before even a SIZE was sent.
    const auto before = server.commands().size();
    EXPECT_EQ(test::result_text(session->write_file("/w", bytes_of("12345"))),
              "FTP write failed: file exceeds the 4-byte limit");
    EXPECT_EQ(server.commands().size(), before);
    EXPECT_EQ(test::result_text(session->read_file("/big")), "FTP retrieve failed: file exceeds the 4-byte limit");
  }
  // A held stand-in serves no one else: one for each stall.
  {
    FtpStandIn server(script);
    auto session = connected(server, limits);
    EXPECT_EQ(test::result_text(session->read_file("/stall")),
              "FTP retrieve failed: Connection error: Connection timed out (os error 110)");
  }
  {
    FtpStandIn server(script);
    auto session = connected(server, limits);
    EXPECT_EQ(test::result_text(session->remove("/slow")),
              "FTP rm/rmdir failed: Connection error: Connection timed out (os error 110)");
  }
}

// SIZE is at most a hint: a read takes what the data connection carries up
// to its end, whatever SIZE said or whether it answered at all.
TEST(FtpSessionRead, ReadsToTheEndOfTheDataConnectionWhateverSizeSays) {
  const std::string large(3 * 1024 * 1024, 'x');
  FtpStandIn server([&large](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "SIZE /lies") return StandInAnswer{"213 10"};
    if (c == "SIZE /refused") return StandInAnswer{"550 SIZE not allowed"};
    if (c == "RETR /lies") return StandInAnswer{.reply = "226 Done", .send = large};
    if (c == "RETR /refused") return StandInAnswer{.reply = "226 Done", .send = "all of it"};
    return std::nullopt;
  });
  auto session = connected(server);
  const auto lies = session->read_file("/lies");
  ASSERT_EQ(test::result_text(lies), "ok");
  EXPECT_EQ(lies->size(), large.size());
  const auto refused = session->read_file("/refused");
  ASSERT_EQ(test::result_text(refused), "ok");
  EXPECT_EQ(text_of(*refused), "all of it");
}

// A server that keeps a transfer going slowly enough to pass the rate
// check is stopped by the overall limit.
TEST(FtpSessionLimits, ARequestEndsAtItsOverallLimitWhateverItsRate) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "RETR /slow") return StandInAnswer{.reply = "226 Done", .send = "abc", .hold = true};
    return std::nullopt;
  });
  FtpLimits limits = kQuick;
  // A stall wait of 60 s and the lowest rate take the other limits out of play, leaving the
  // overall limit of 1 s to end the held transfer.
  limits.stall = 60s;
  limits.min_rate = 1;
  limits.overall = 1s;
  auto session = connected(server, limits);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::result_text(session->read_file("/slow")),
            "FTP retrieve failed: Connection error: Connection timed out (os error 110)");
  // 30 s lies between the two limits: an end at about 1 s passes, while one brought about by the
  // 60 s stall wait would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The first failure carries the server's parting reply; after that the session stays unusable and
// reports a local error instead of silently logging in again.
TEST(FtpSession, ADroppedConnectionIsNotReopened) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "MKD /a") return StandInAnswer{.reply = "421 Closing", .hang_up = true};
    return std::nullopt;
  });
  auto session = connected(server);
  EXPECT_EQ(test::result_text(session->make_folder("/a")), "FTP mkdir failed: Invalid response: [421] Closing");
  EXPECT_EQ(test::result_text(session->make_folder("/b")),
            "FTP mkdir failed: Connection error: Transport endpoint is not connected (os error 107)");
  const auto commands = server.commands();
  // A single USER means a single login, and the absence of MKD /b shows that the second call
  // failed without reaching the server.
  EXPECT_EQ(std::ranges::count(commands, "USER tester"), 1);
  EXPECT_EQ(std::ranges::find(commands, "MKD /b"), commands.end());
}

TEST(FtpSession, ActiveModeAnnouncesPortOnIpv4) {
  FtpStandIn server([](const std::string& c) -> std::optional<StandInAnswer> {
    if (c == "RETR /f") return StandInAnswer{.reply = "226 Done", .send = "active bytes"};
    return std::nullopt;
  });
  // Declared outside the block so that the session outlives the capture, which is meant for the
  // connect lines.
  std::unique_ptr<FtpSession> session;
  std::string lines;
  {
    test::CapturedStdout output;
    session = connected(server, {}, /*passive=*/false);
    lines = output.text();
  }
  EXPECT_NE(lines.find("FTP: Setting Active mode\n"), std::string::npos);
  const auto content = session->read_file("/f");
  ASSERT_EQ(test::result_text(content), "ok");
  EXPECT_EQ(text_of(*content), "active bytes");
  const auto commands = server.commands();
  // PORT lists the four address bytes and then the port as high and low byte, so 50000 would end
  // in 195,80 (195 * 256 + 80). The port varies from run to run, hence the check of the address
  // part alone.
  EXPECT_TRUE(std::ranges::any_of(commands, [](const auto& c) { return c.starts_with("PORT 127,0,0,1,"); }));
  EXPECT_FALSE(std::ranges::any_of(commands, [](const auto& c) { return c.starts_with("EPRT") || c == "PASV"; }));
}

TEST(FtpSession, PathsThatWouldBreakACommandAreRefusedBeforeSending) {
  FtpStandIn server;
  auto session = connected(server);
  const auto before = server.commands().size();
  const std::string refused = "FTP paths must not contain CR, LF or NUL characters";
  // The last path needs its explicit length: built from the literal alone, the string would stop
  // at the NUL and be the acceptable "/a".
  for (const std::string& bad : std::vector<std::string>{"/a\r\nDELE /b", "/a\nb", std::string("/a\0b", 4)}) {
    EXPECT_EQ(test::result_text(session->read_file(bad)), "FTP retrieve failed: " + refused);
    EXPECT_EQ(test::result_text(session->write_file(bad, bytes_of("x"))), "FTP write failed: " + refused);
    EXPECT_EQ(test::result_text(session->remove(bad)), "FTP rm/rmdir failed: " + refused);
    // Rename takes two paths and either can be the bad one, so each position is tried beside a
    // good partner.
    EXPECT_EQ(test::result_text(session->rename("/ok", bad)), "FTP rename failed: " + refused);
    EXPECT_EQ(test::result_text(session->rename(bad, "/ok")), "FTP rename failed: " + refused);
    EXPECT_EQ(test::result_text(session->make_folder(bad)), "FTP mkdir failed: " + refused);
    // The refusal appears twice because it is treated like a failed LIST: the fallback runs and
    // rejects the same path again.
    EXPECT_EQ(test::result_text(session->list(bad)),
              "Both LIST and MLSD failed. LIST error: " + refused + ". MLSD error: " + refused);
  }
  EXPECT_EQ(server.commands().size(), before);
}

}  // namespace
}  // namespace tx::remote::ftp_session_test
