// An FTP session against pure-ftpd: every operation in passive and active
// mode, replacing a file, the server's refusals, and a session that goes on
// after them.
#include <gtest/gtest.h>

#include <filesystem>

#include "remote/ftp_session.h"
#include "remote/support/ftp_servers.h"
#include "test_support/result_text.h"

namespace tx::remote::ftp_server_test {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Throws the error's text when connecting fails, which ends the test with that message; gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::unique_ptr<FtpSession> connected(const RemoteConfig& config) {
  auto session = FtpSession::connect(config);
  if (!session) throw std::runtime_error(session.error().text());
  return std::move(*session);
}

// The pointer points into the given vector and is valid only as long as that is unchanged. It is
// null when no entry has the name, so callers check before they dereference.
const RemoteEntry* find(const std::vector<RemoteEntry>& entries, std::string_view name) {
  for (const auto& entry : entries) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Finds names with the upload marker directly in the folder, not in subfolders. Tests expect none
// after a write, whether it succeeded or failed.
std::vector<std::string> upload_siblings(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    if (item.path().filename().string().find(".tx-upload-") != std::string::npos) {
      found.push_back(item.path().filename().string());
    }
  }
  return found;
}

// The parameter is the passive flag: true for passive, false for active mode.
class FtpServer : public testing::TestWithParam<bool> {};

// The steps build on each other: the folder must exist before the write, the rename needs the
// written file, and the folder can go only once both files in it are gone.
TEST_P(FtpServer, EveryOperationRoundTrips) {
  test::PureFtpServer server;
  auto session = connected(server.config(/*passive=*/GetParam()));

  ASSERT_EQ(test::result_text(session->make_folder("/sub")), "ok");
  std::vector<std::uint8_t> content;
  // 7 and 256 share no factor, so any 256 bytes in a row hold every byte value, CR and LF among
  // them; a transfer that altered line ends would show up in the comparison.
  for (int i = 0; i < 3000; ++i) content.push_back(static_cast<std::uint8_t>(i * 7));
  ASSERT_EQ(test::result_text(session->write_file("/sub/a b.bin", content)), "ok");
  const auto read = session->read_file("/sub/a b.bin");
  ASSERT_EQ(test::result_text(read), "ok");
  EXPECT_EQ(*read, content);

  const auto inside = session->list("/sub");
  ASSERT_EQ(test::result_text(inside), "ok");
  ASSERT_EQ(inside->size(), 1u);
  EXPECT_EQ((*inside)[0].name, "a b.bin");
  EXPECT_FALSE((*inside)[0].is_dir);
  EXPECT_EQ((*inside)[0].size, 3000u);
  // A full time such as "2021-03-14 09:26:00" has 19 characters; the value itself depends on when
  // the test runs.
  EXPECT_EQ((*inside)[0].modified.size(), 19u);
  const auto top = session->list("/");
  ASSERT_EQ(test::result_text(top), "ok");
  ASSERT_NE(find(*top, "sub"), nullptr);
  EXPECT_TRUE(find(*top, "sub")->is_dir);

  ASSERT_EQ(test::result_text(session->rename("/sub/a b.bin", "/sub/c.bin")), "ok");
  // Read from the server's own folder and not through the session, so the rename is checked
  // independently of the client.
  EXPECT_EQ(server.content("sub/c.bin"), std::string(content.begin(), content.end()));
  // An empty file is written and read back as nothing.
  ASSERT_EQ(test::result_text(session->write_file("/sub/empty", {})), "ok");
  EXPECT_EQ(server.content("sub/empty"), "");
  EXPECT_EQ(test::result_text(session->read_file("/sub/empty")), "ok");
  // DELE for files; a folder goes by RMD once DELE is refused.
  ASSERT_EQ(test::result_text(session->remove("/sub/c.bin")), "ok");
  ASSERT_EQ(test::result_text(session->remove("/sub/empty")), "ok");
  ASSERT_EQ(test::result_text(session->remove("/sub")), "ok");
  EXPECT_FALSE(std::filesystem::exists(server.home() / "sub"));
}

INSTANTIATE_TEST_SUITE_P(PassiveAndActive, FtpServer, testing::Bool(),
                         [](const auto& info) { return info.param ? "Passive" : "Active"; });

TEST(FtpServerWrite, ReplacingKeepsTheOldContentWhenTheUploadFails) {
  test::PureFtpServer server;
  server.put("f.txt", "old");
  auto session = connected(server.config());

  ASSERT_EQ(test::result_text(session->write_file("/f.txt", bytes_of("new"))), "ok");
  EXPECT_EQ(server.content("f.txt"), "new");
  EXPECT_TRUE(upload_siblings(server.home()).empty());

  // Beyond the user's 1 MiB quota the server refuses the upload part way,
  // with its reply or, when it closes first, by dropping the connection.
  const std::vector<std::uint8_t> large(2 * 1024 * 1024, 'x');
  // 2 MiB against a quota of 1 MiB. The connection may be gone afterwards, so the checks below
  // look at the server's files and do not use the session again.
  const auto failed = session->write_file("/f.txt", large);
  const std::string text = test::result_text(failed);
  EXPECT_TRUE(text.starts_with("FTP write failed: Invalid response: [552]") ||
              text.starts_with("FTP write failed: Connection error: "))
      << text;
  // The earlier content survives whole: a failed upload neither truncates nor removes the file it
  // was to replace.
  EXPECT_EQ(server.content("f.txt"), "new");
  EXPECT_TRUE(upload_siblings(server.home()).empty());
}

TEST(FtpServerErrors, RefusalsCarryTheServersReplyAndLeaveTheSessionUsable) {
  test::PureFtpServer server;
  // A copy with only the password changed, so the refusal can come from nothing but the login.
  RemoteConfig wrong = server.config();
  wrong.password = "wrong";
  EXPECT_TRUE(test::result_text(FtpSession::connect(wrong)).starts_with("FTP Authentication failed: Invalid response: [530] "));

  auto session = connected(server.config());
  // Entries of a braced list are evaluated in order, so these calls run from top to bottom on one
  // session. The second make_folder fails because the first succeeded, and the last remove fails
  // because /d holds x. The successes between refusals show that the session still works.
  const struct {
    std::string got;
    const char* starts;
  } cases[] = {
      {test::result_text(session->read_file("/missing")), "FTP retrieve failed: Invalid response: [550] "},
      {test::result_text(session->remove("/missing")), "FTP rm/rmdir failed: Invalid response: [550] "},
      {test::result_text(session->rename("/missing", "/other")), "FTP rename failed: Invalid response: [550] "},
      {test::result_text(session->make_folder("/d")), "ok"},
      {test::result_text(session->make_folder("/d")), "FTP mkdir failed: Invalid response: [550] "},
      {test::result_text(session->write_file("/d/x", bytes_of("x"))), "ok"},
      {test::result_text(session->remove("/d")), "FTP rm/rmdir failed: Invalid response: [550] "},
  };
  // Compares only the beginning, up to the reply code; the text after it is the server's own
  // wording.
  for (const auto& c : cases) EXPECT_TRUE(c.got.starts_with(c.starts)) << c.got;
  // The refused removal of the folder left its file untouched.
  EXPECT_EQ(server.content("d/x"), "x");
}

}  // namespace
}  // namespace tx::remote::ftp_server_test
