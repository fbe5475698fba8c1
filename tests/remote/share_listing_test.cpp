// Server names, share roots and the share list made from what the SMB
// client answers, with the client replaced by a table of entries.
#include "remote/share_listing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "remote/share_sign_in.h"
#include "test_support/wait_deadline.h"

namespace tx::remote {
namespace {

TEST(ShareNames, ServerNameNormalisation) {
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"PC1", "PC1"},
      {"\\\\PC1", "PC1"},
      {"\\\\PC1\\\\", "PC1"},
      {"NETWORK://NETWORK://\\\\PC1\\\\", "PC1"},
      {"\u3000 \t NETWORK://PC1 \u00A0", "PC1"},  // Unicode white space at both ends
      {"network://PC1", "network://PC1"},         // the prefix is matched exactly
      {"\\\\NETWORK://PC1", "NETWORK://PC1"},     // backslashes go after the prefixes
      {"PC1\\Music", "PC1\\Music"},
      {"  \u2003 ", ""},
      {"NETWORK://\\\\", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server_name(c.given), c.expected) << c.given;
}

// Slashes count as backslashes, and two must lead, so /home/user has no root. The first piece is
// the host and the second the share; later pieces are cut off, and a host alone gets IPC$. Drive
// letters, the ? and . device forms, a colon in either piece and the shares "." and ".." give no
// root, while "..." is an ordinary name.
TEST(ShareNames, ShareRootForPath) {
  const struct {
    std::string path;
    std::optional<std::string> root;
  } cases[] = {
      {"\\\\PC1\\Music", "\\\\PC1\\Music"},
      {"//PC1/Music/Sub", "\\\\PC1\\Music"},
      {"\\\\PC1", "\\\\PC1\\IPC$"},
      {"\\\\PC1\\", "\\\\PC1\\IPC$"},
      {"\\\\\\PC1\\\\Music\\", "\\\\PC1\\Music"},  // empty pieces are skipped
      {"\\\\PC1\\...", "\\\\PC1\\..."},
      {"C:\\Data", std::nullopt},
      {"\\\\?\\C:\\Data", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"\\\\PC1\\C:", std::nullopt},
      {"\\\\PC1\\..", std::nullopt},
      {"\\\\PC1\\.", std::nullopt},
      {"\\\\host:445\\Music", std::nullopt},
      {"\\\\", std::nullopt},
      {"\\", std::nullopt},
      {"", std::nullopt},
      {"/home/user", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(share_root_for_path(c.path), c.root) << c.path;
}

// Takes a root in the form share_root_for_path returns.
TEST(ShareNames, MountAddressKeepsNamesInTheirPlace) {
  EXPECT_EQ(share_mount_uri("\\\\PC1\\Music"), "smb://PC1/Music");
  // IPC$ is the root of a path that names only a server, so its address is the server with no
  // share.
  EXPECT_EQ(share_mount_uri("\\\\PC1\\IPC$"), "smb://PC1/");
  // A name cannot add a user, a port or a path, whatever it holds.
  EXPECT_EQ(share_mount_uri("\\\\me@PC1\\a/b c#?"), "smb://me%40PC1/a%2Fb%20c%23%3F");
  // Encoding works on UTF-8 bytes: ü is C3 BC, hence two escapes.
  EXPECT_EQ(share_mount_uri("\\\\PC1\\Müsik"), "smb://PC1/M%C3%BCsik");
}

SmbEntry entry(std::string name, SmbEntryKind kind = SmbEntryKind::FileShare) {
  return {std::move(name), "", kind};
}

// Keeps the order, so the comparisons below check the sorting too.
std::vector<std::string> names(const std::vector<NetworkResource>& shares) {
  std::vector<std::string> out;
  for (const auto& share : shares) out.push_back(share.name);
  return out;
}

// Thirteen entries go in and five come out. Other kinds of share are dropped, and so are names
// that end in $, even on file shares, empty names and names that are not UTF-8. Lower-casing puts
// Backup between apps and Music; Ébène follows zeta because the order is not a language's
// alphabet, where it would stand near e.
TEST(ShareListing, FileSharesOnlySortedByLowerCasedName) {
  std::vector<std::string> asked;
  const SmbLister server = [&](const std::string& url) -> Result<std::vector<SmbEntry>> {
    asked.push_back(url);
    return std::vector<SmbEntry>{
        entry("Music"),          entry("apps"),
        entry("C$"),             entry("ADMIN$"),
        entry("IPC$", SmbEntryKind::IpcShare),
        entry("laser", SmbEntryKind::PrinterShare),
        entry("com1", SmbEntryKind::CommsShare),
        entry("hidden$"),        entry("Backup"),
        entry(""),               entry("bad\xFF"),
        entry("Ébène"),          entry("zeta"),
    };
  };
  const auto shares = list_server_shares("NETWORK://NETWORK://PC1\\\\", server);
  ASSERT_TRUE(shares) << shares.error().text();
  // One request, for the normalised name, and without the final slash that smb_url_for_location
  // adds.
  EXPECT_EQ(asked, std::vector<std::string>{"smb://PC1"});
  EXPECT_EQ(names(*shares), (std::vector<std::string>{"apps", "Backup", "Music", "zeta", "Ébène"}));
  const NetworkResource& first = shares->front();
  EXPECT_EQ(first.path, "\\\\PC1\\apps");
  EXPECT_EQ(first.resource_type, "share");
  EXPECT_FALSE(first.is_server);
}

// All three keys are "data", so the sort has to be stable; one that may swap equal keys could
// shuffle them.
TEST(ShareListing, EqualKeysKeepTheServersOrder) {
  const SmbLister server = [](const std::string&) -> Result<std::vector<SmbEntry>> {
    return std::vector<SmbEntry>{entry("data"), entry("DATA"), entry("Data")};
  };
  EXPECT_EQ(names(*list_server_shares("PC1", server)),
            (std::vector<std::string>{"data", "DATA", "Data"}));
}

TEST(ShareListing, BlankServerAsksNobody) {
  bool asked = false;
  const SmbLister server = [&](const std::string&) -> Result<std::vector<SmbEntry>> {
    asked = true;
    return std::vector<SmbEntry>{};
  };
  for (const std::string blank : {"", "   \t", "NETWORK://", "\\\\"}) {
    const auto shares = list_server_shares(blank, server);
    ASSERT_TRUE(shares);
    EXPECT_TRUE(shares->empty());
  }
  EXPECT_FALSE(asked);
}

TEST(ShareListing, ServerNameIsOneHostInTheAddress) {
  std::string asked;
  const SmbLister server = [&](const std::string& url) -> Result<std::vector<SmbEntry>> {
    asked = url;
    return std::vector<SmbEntry>{entry("Music")};
  };
  const auto shares = list_server_shares("guest@PC1:139\\Music", server);
  EXPECT_EQ(asked, "smb://guest%40PC1%3A139%5CMusic");
  // The entry's path names the server as it was given.
  EXPECT_EQ(shares->front().path, "\\\\guest@PC1:139\\Music\\Music");
}

// The numbers are Linux errno values, put into one fixed text.
TEST(ShareListing, RefusalsCarryTheSystemCode) {
  const struct {
    int code;
    std::string text;
  } cases[] = {
      {ECONNREFUSED, "NetShareEnum failed with code 111"},
      {EHOSTUNREACH, "NetShareEnum failed with code 113"},
      {EACCES, "NetShareEnum failed with code 13"},
  };
  for (const auto& c : cases) {
    const SmbLister server = [&](const std::string&) -> Result<std::vector<SmbEntry>> {
      return fail_errno(c.code);
    };
    const auto shares = list_server_shares("PC1", server);
    ASSERT_FALSE(shares);
    EXPECT_EQ(shares.error().text(), c.text);
  }
  // An error that carries a text and no system code passes through unchanged.
  const SmbLister missing = [](const std::string&) -> Result<std::vector<SmbEntry>> {
    return fail_text(ErrorKind::Unsupported, "libsmbclient.so.0: cannot open shared object file");
  };
  EXPECT_EQ(list_server_shares("PC1", missing).error().text(),
            "libsmbclient.so.0: cannot open shared object file");
}

// The listing's job, held by the test until it lets it run.
struct HeldJob {
  // Empty until the starter has been called with the listing's job.
  std::function<void()> job;
  // The starter stores into this object, so the object must outlive it.
  JobStarter starter() {
    return [this](std::function<void()> started) { job = std::move(started); };
  }
};

// Holds no state, so a job may call it from another thread, and lives as long as the program, so a
// detached one can still reach it.
const SmbLister kOneShare = [](const std::string&) -> Result<std::vector<SmbEntry>> {
  return std::vector<SmbEntry>{entry("Music")};
};

TEST(ShareListing, AnswerWithinTheWait) {
  const JobStarter on_a_thread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
  const auto shares = read_server_shares("PC1", test::wait_deadline(), on_a_thread, kOneShare);
  ASSERT_TRUE(shares) << shares.error().text();
  EXPECT_EQ(names(*shares), std::vector<std::string>{"Music"});
}

// Nobody runs the job during the wait, so the 20 ms always run out. The job is then run after
// read_server_shares has returned, which works only if it owns what it touches and refers to
// nothing on that call's stack.
TEST(ShareListing, LateAnswerIsDiscarded) {
  HeldJob held;
  const auto shares =
      read_server_shares("PC1", std::chrono::milliseconds(20), held.starter(), kOneShare);
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error().text(), "Timed out while reading server shares");
  // Calling an empty std::function would throw, so the test stops here if no job was handed over.
  ASSERT_TRUE(held.job);
  held.job();  // answers into a channel no one reads: nothing breaks
}

// The starter destroys the job without running it. The waiting side must notice that no answer can
// come and return at once with the timeout text, not sit out the hour. The call runs on its own
// thread so that the test can limit its own wait.
TEST(ShareListing, DroppedJobAnswersTimedOutAtOnce) {
  const JobStarter dropping = [](std::function<void()>) {};
  // Capturing by reference holds because `dropping` is declared earlier and the future's
  // destructor waits for the task.
  auto answer = std::async(std::launch::async, [&] {
    return read_server_shares("PC1", std::chrono::hours(1), dropping, kOneShare);
  });
  const auto shares = test::get_within(answer, "the answer for a dropped listing");
  ASSERT_FALSE(shares);
  EXPECT_EQ(shares.error().text(), "Timed out while reading server shares");
}

}  // namespace
}  // namespace tx::remote
