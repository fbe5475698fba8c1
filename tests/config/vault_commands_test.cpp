/*
 * Drives the secret vault commands through the dispatcher with JSON arguments and compares the
 * reply text and the files left on disk. A test first builds an Installation, which only names the
 * folders, and then one or more Vault objects on it. A Vault has its own application and its own
 * vault state, so two of them on one Installation share nothing but the files, which is how
 * restarts and parallel runs are played. The last tests go further and fork real processes, to
 * check that simultaneous stores are all kept and that a killed writer's leftovers are removed.
 */
#include "config/vault_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "config/secret_vault_state.h"
#include "app/dispatcher.h"
#include "json/json.h"
#include "platform/durable_write.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::config {
namespace {
namespace fs = std::filesystem;

using Handler = void (*)(core::Call&);
// A name given to Vault::run must be listed here, because run uses the result of find directly.
// The transparent comparator std::less<> lets find take a string_view without building a string
// first.
const std::map<std::string, Handler, std::less<>> kHandlers = {
    {"get_secret_vault_status", &handle_get_secret_vault_status},
    {"unlock_secret_vault", &handle_unlock_secret_vault},
    {"configure_secret_vault", &handle_configure_secret_vault},
    {"lock_secret_vault", &handle_lock_secret_vault},
    {"clear_secret_vault", &handle_clear_secret_vault},
    {"store_secret", &handle_store_secret},
    {"load_secret", &handle_load_secret},
    {"list_secret_keys", &handle_list_secret_keys},
    {"delete_secret", &handle_delete_secret},
};

constexpr std::string_view kPassword = "correct horse";
// Replies are compared as whole strings, so field order and the absence of spaces are part of what
// is checked.
constexpr std::string_view kNotConfigured =
    R"({"isConfigured":false,"isUnlocked":false,"secretCount":0})";
// A locked vault reports 0 secrets whatever it holds: after two stores and a lock the status is
// still this text.
constexpr std::string_view kLocked = R"({"isConfigured":true,"isUnlocked":false,"secretCount":0})";

// Doubled braces are fmt's escape for one literal brace, so unlocked(2) ends in "secretCount":2}
// with a single closing brace.
std::string unlocked(int count) {
  return fmt::format(R"({{"isConfigured":true,"isUnlocked":true,"secretCount":{}}})", count);
}

// A file that cannot be opened reads as an empty string rather than failing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The folders of one installation; each Vault on it is one run of the application.
struct Installation {
  // Must stay the first member: members are initialized in declaration order, and the paths below
  // are built from this one.
  test::TempDir temp;
  fs::path config = temp.path() / "config";
  // Nothing is created at this path or in its folder. Tests that need the bin folder create it
  // themselves.
  fs::path executable = temp.path() / "bin" / "tarvex";
  fs::path vault_file = config / "secrets.vault.json";
  // Same file name as vault_file, but beside the executable, the second place where a vault is
  // looked for.
  fs::path legacy_file = temp.path() / "bin" / "secrets.vault.json";
};

// One application with its own unlocked or locked state. Destroying it and building another on the
// same Installation acts as a restart, since only the files carry over.
class Vault {
 public:
  explicit Vault(const Installation& installation)
      : fixture_(core::AppOptions{.config_dir = {.override_dir = installation.config}}) {
    // The handlers work on this managed state, so it has to be registered before the first command
    // runs.
    fixture_.app().states().manage<SecretVaultState>(installation.executable);
  }

  // "ok:{body}" or "err:{text}", so one comparison shows both.
  std::string run(std::string_view command, json::Value args = json::Value::object()) {
    test::ReplyLog log;
    // The entry is put together here with the handler from kHandlers, so a command runs through
    // core::run_command as a synchronous one.
    const core::CommandEntry entry{command, core::CommandKind::Sync,
                                   kHandlers.find(command)->second, nullptr};
    auto invocation = fixture_.call(std::string(command), std::move(args), log);
    core::run_command(fixture_.app(), entry, invocation);
    const auto outcomes = log.outcomes();
    // A handler must answer exactly once. Silence or a second answer becomes a text such as
    // "answered 0 times", which matches no expected reply and so fails the comparison.
    if (outcomes.size() != 1) return "answered " + std::to_string(outcomes.size()) + " times";
    return (outcomes[0].ok ? "ok:" : "err:") + outcomes[0].body;
  }

  // Without a current password the field is left out altogether, not sent as null or as an empty
  // string: configure("x") sends just {"newPassword":"x"}.
  std::string configure(std::string_view password, std::optional<std::string_view> current = {}) {
    json::Value args{{"newPassword", std::string(password)}};
    if (current) args["currentPassword"] = std::string(*current);
    return run("configure_secret_vault", std::move(args));
  }
  std::string unlock(std::string_view password) {
    return run("unlock_secret_vault", json::Value{{"password", std::string(password)}});
  }
  std::string clear(std::optional<std::string_view> current = {}) {
    json::Value args = json::Value::object();
    if (current) args["currentPassword"] = std::string(*current);
    return run("clear_secret_vault", std::move(args));
  }
  std::string store(std::string_view key, std::string_view value) {
    return run("store_secret",
               json::Value{{"key", std::string(key)}, {"value", std::string(value)}});
  }
  std::string load(std::string_view key) {
    return run("load_secret", json::Value{{"key", std::string(key)}});
  }
  std::string erase(std::string_view key) {
    return run("delete_secret", json::Value{{"key", std::string(key)}});
  }
  // Without a prefix the field is absent. The null form has no helper and is sent through run
  // directly.
  std::string list(std::optional<std::string_view> prefix = {}) {
    json::Value args = json::Value::object();
    if (prefix) args["prefix"] = std::string(*prefix);
    return run("list_secret_keys", std::move(args));
  }
  std::string status() { return run("get_secret_vault_status"); }
  std::string lock() { return run("lock_secret_vault"); }

 private:
  test::AppFixture fixture_;
};

// With no vault file, reading or changing secrets answers "locked", while unlock gives the more
// exact "not configured". Locking and clearing have nothing to do and still succeed.
TEST(VaultCommands, AFreshInstallationIsNotConfiguredAndLocked) {
  Installation installation;
  Vault vault(installation);
  const std::string locked = "err:Secret vault is locked";
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kNotConfigured));
  EXPECT_EQ(vault.unlock(kPassword), "err:Secret vault is not configured");
  EXPECT_EQ(vault.store("a", "b"), locked);
  EXPECT_EQ(vault.load("a"), locked);
  EXPECT_EQ(vault.erase("a"), locked);
  EXPECT_EQ(vault.list(), locked);
  EXPECT_EQ(vault.lock(), fmt::format("ok:{}", kNotConfigured));
  EXPECT_EQ(vault.clear(), fmt::format("ok:{}", kNotConfigured));
  // None of the calls above, refused or successful, may create the file as a side effect.
  EXPECT_FALSE(fs::exists(installation.vault_file));
}

TEST(VaultCommands, NewPasswordsNeedEightCharactersBesideSurroundingWhiteSpace) {
  const std::string too_short = "err:Master password must be at least 8 characters";
  // The limit counts characters after trimming, not bytes: 4 Cyrillic letters take 8 bytes and 4
  // CJK letters 12, and both are refused, while 8 of either pass. "    abc    " is 11 characters
  // long but trims to 3. The inner space of "abc defg" counts, which makes 8. The literals are
  // split before "abcdefg" because a hex escape would otherwise swallow the letters a to f.
  const std::pair<std::string_view, bool> cases[] = {
      {"1234567", false},
      {"    abc    ", false},
      {"\xE3\x80\x80" "abcdefg" "\xE3\x80\x80", false},  // ideographic spaces do not count
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", false},            // 4 Cyrillic letters
      {"\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81", false},  // 4 CJK letters
      {"abc defg", true},
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", true},
      {"\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86\xE7\xA0\x81\xE5\xAF\x86"
       "\xE7\xA0\x81",
       true},
  };
  for (const auto& [password, accepted] : cases) {
    // A fresh installation for each case, since a vault left by an accepted password would make
    // the next configure ask for the current one.
    Installation installation;
    Vault vault(installation);
    EXPECT_EQ(vault.configure(password), accepted ? "ok:" + unlocked(0) : too_short) << password;
    // A refused password must not leave a vault file behind.
    EXPECT_EQ(fs::exists(installation.vault_file), accepted) << password;
  }
}

TEST(VaultCommands, SecretsSurviveLockingAndARestart) {
  Installation installation;
  {
    Vault vault(installation);
    ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
    // The configuration folder has to be open to its owner alone (0700). Masking with perms::all
    // leaves the set-id and sticky bits out of the comparison.
    EXPECT_EQ(fs::status(installation.config).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(vault.store("sftp:host", "s3cret"), "ok:null");
    EXPECT_EQ(vault.store("sftp:host", "changed"), "ok:null");
    // An empty key with an empty value is a valid entry. It brings the count to 2, because the
    // second store of "sftp:host" replaced the first.
    EXPECT_EQ(vault.store("", ""), "ok:null");
    EXPECT_EQ(vault.status(), "ok:" + unlocked(2));
    EXPECT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
    EXPECT_EQ(vault.load("sftp:host"), "err:Secret vault is locked");
    EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
    // The trailing space makes this a different password: unlocking does not trim what it is
    // given, although the length rule ignores surrounding white space.
    EXPECT_EQ(vault.unlock("correct horse "), "err:Invalid master password");
    EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
    EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(2));
    // A wrong password on an unlocked vault keeps it unlocked.
    EXPECT_EQ(vault.unlock("wrong"), "err:Invalid master password");
    EXPECT_EQ(vault.load("sftp:host"), R"(ok:"changed")");
  }
  // The first Vault is gone by now, so whatever this one knows comes from the file.
  Vault restarted(installation);
  EXPECT_EQ(restarted.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(restarted.unlock(kPassword), "ok:" + unlocked(2));
  EXPECT_EQ(restarted.load("sftp:host"), R"(ok:"changed")");
  EXPECT_EQ(restarted.load(""), R"(ok:"")");
  // Keys are case-sensitive, and a missing key answers null instead of an error. That keeps it
  // apart from the stored empty value above, which answers "".
  EXPECT_EQ(restarted.load("SFTP:host"), "ok:null");
}

TEST(VaultCommands, ListsKeysByPrefixInByteOrder) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  // Stored out of order on purpose of the check below: by first byte the order is B (0x42), a
  // (0x61), b (0x62), then the two-byte letter (0xC3), with "ab" directly after "a".
  for (std::string_view key : {"b", "a", "ab", "B", "\xC3\xA4"}) {
    ASSERT_EQ(vault.store(key, "v"), "ok:null");
  }
  EXPECT_EQ(vault.list(), "ok:[\"B\",\"a\",\"ab\",\"b\",\"\xC3\xA4\"]");
  EXPECT_EQ(vault.list(""), "ok:[\"B\",\"a\",\"ab\",\"b\",\"\xC3\xA4\"]");
  EXPECT_EQ(vault.list("a"), R"(ok:["a","ab"])");
  EXPECT_EQ(vault.list("A"), "ok:[]");
  // An explicit null prefix means the same as a missing or an empty one: all keys.
  EXPECT_EQ(vault.run("list_secret_keys", json::Value{{"prefix", nullptr}}),
            "ok:[\"B\",\"a\",\"ab\",\"b\",\"\xC3\xA4\"]");
}

TEST(VaultCommands, DeletingRewritesTheFileEvenWhenNothingWasThere) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  ASSERT_EQ(vault.store("a", "1"), "ok:null");
  const std::string before = read_text(installation.vault_file);
  EXPECT_EQ(vault.erase("never stored"), "ok:null");
  const std::string after = read_text(installation.vault_file);
  // The secrets are the same, yet the text differs, because sealing draws a new nonce. A changed
  // text is therefore proof that the file was written again.
  EXPECT_NE(before, after);
  EXPECT_EQ(vault.erase("a"), "ok:null");
  EXPECT_EQ(vault.load("a"), "ok:null");
  EXPECT_EQ(vault.status(), "ok:" + unlocked(0));
}

TEST(VaultCommands, ChangingThePasswordAlwaysAsksForTheCurrentOne) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  ASSERT_EQ(vault.store("a", "1"), "ok:null");
  // Kept to show two things below: refused changes leave the file untouched byte for byte, and an
  // accepted one replaces the salt.
  const std::string first_file = read_text(installation.vault_file);

  // Unlocked: the held key is the check.
  EXPECT_EQ(vault.configure("new password"), "err:Current master password is required");
  EXPECT_EQ(vault.configure("new password", "wrong"), "err:Invalid master password");
  EXPECT_EQ(read_text(installation.vault_file), first_file);
  EXPECT_EQ(vault.configure("new password", kPassword), "ok:" + unlocked(1));
  const auto salt_of = [](const std::string& text) { return json::parse_value(text)["salt"]; };
  // A new password comes with a new salt, so the key is derived afresh and keys held by other runs
  // no longer open the file.
  EXPECT_NE(salt_of(read_text(installation.vault_file)), salt_of(first_file));

  // Locked: the file is opened with the current password.
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.configure("third password"), "err:Current master password is required");
  // kPassword was replaced above, so here it plays the outdated password and must be refused.
  EXPECT_EQ(vault.configure("third password", kPassword), "err:Invalid master password");
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
  // Success also unlocks the vault: it was locked before this call and now reports its one secret.
  EXPECT_EQ(vault.configure("third password", "new password"), "ok:" + unlocked(1));
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock("new password"), "err:Invalid master password");
  EXPECT_EQ(vault.unlock("third password"), "ok:" + unlocked(1));
  EXPECT_EQ(vault.load("a"), R"(ok:"1")");
}

TEST(VaultCommands, ClearingAsksForThePasswordAndRemovesBothPlaces) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  fs::create_directories(installation.legacy_file.parent_path());
  // The copy waits under another name, so until it is renamed below there is only one vault to be
  // found.
  fs::copy_file(installation.vault_file, installation.legacy_file.parent_path() / "x");

  EXPECT_EQ(vault.clear(), "err:Current master password is required");
  EXPECT_EQ(vault.clear("wrong"), "err:Invalid master password");
  ASSERT_TRUE(fs::exists(installation.vault_file));
  ASSERT_EQ(vault.unlock(kPassword), "ok:" + unlocked(0));
  // Being unlocked does not replace the password: clearing asks for it in both states, and a
  // refusal leaves the vault unlocked.
  EXPECT_EQ(vault.clear(), "err:Current master password is required");
  EXPECT_EQ(vault.clear("wrong"), "err:Invalid master password");
  EXPECT_EQ(vault.status(), "ok:" + unlocked(0));

  fs::rename(installation.legacy_file.parent_path() / "x", installation.legacy_file);
  // Both places are occupied now. If only the first file were removed, the lookup would fall back
  // to the one beside the executable and the status would stay configured.
  EXPECT_EQ(vault.clear(kPassword), fmt::format("ok:{}", kNotConfigured));
  EXPECT_FALSE(fs::exists(installation.vault_file));
  EXPECT_FALSE(fs::exists(installation.legacy_file));
  EXPECT_EQ(vault.load("a"), "err:Secret vault is locked");
}

TEST(VaultCommands, AVaultBesideTheExecutableMovesWithTheFirstWrite) {
  Installation installation;
  {
    Vault setup(installation);
    ASSERT_EQ(setup.configure(kPassword), "ok:" + unlocked(0));
    ASSERT_EQ(setup.store("a", "1"), "ok:null");
  }
  // Renaming does not create folders, so the target's parent has to exist first.
  fs::create_directories(installation.legacy_file.parent_path());
  fs::rename(installation.vault_file, installation.legacy_file);

  Vault vault(installation);
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(1));
  // Unlocking only reads. The vault turns up in the configuration folder with the first store, not
  // before.
  EXPECT_FALSE(fs::exists(installation.vault_file));
  EXPECT_EQ(vault.store("b", "2"), "ok:null");
  EXPECT_TRUE(fs::exists(installation.vault_file));
  // The old file is left where it was. It is merely passed over from now on, because the
  // configuration folder is looked at first.
  EXPECT_TRUE(fs::exists(installation.legacy_file));
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  // The old file holds only "a", so a count of 2 shows that the new file was read.
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(2));
}

TEST(VaultCommands, ABlankVaultFileIsConfiguredButCannotBeOpened) {
  Installation installation;
  fs::create_directories(installation.config);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the vault looks at it.
  std::ofstream(installation.vault_file) << "  \n";
  Vault vault(installation);
  // The status goes by the file being there, whereas commands that need its content find nothing
  // to open and answer "not configured".
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "err:Secret vault is not configured");
  EXPECT_EQ(vault.clear(kPassword), "err:Secret vault is not configured");
  // No current password is asked for, since a blank file has none to check against.
  EXPECT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  EXPECT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(0));
}

TEST(VaultCommands, AFailedWriteKeepsTheChangeHeldUntilTheNextWrite) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  const fs::path moved = installation.temp.path() / "moved";
  fs::rename(installation.config, moved);
  // With a plain file where the folder should be, writing fails with ENOTDIR (20), whichever user
  // runs the test.
  std::ofstream(installation.config) << "not a folder";

  EXPECT_EQ(vault.store("a", "1"), "err:Not a directory (os error 20)");
  // The failed store was still applied in memory, so the value can be read although it never
  // reached the disk.
  EXPECT_EQ(vault.load("a"), R"(ok:"1")");
  // Even deleting a key that does not exist tries to write, and so reports the same error.
  EXPECT_EQ(vault.erase("missing"), "err:Not a directory (os error 20)");

  fs::remove(installation.config);
  fs::rename(moved, installation.config);
  EXPECT_EQ(vault.store("b", "2"), "ok:null");
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  // Both secrets are in the file: "b" from the store that worked and "a", which the same write
  // carried along.
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(2));
}

TEST(VaultCommands, DamagedFilesAnswerTheFileTexts) {
  Installation installation;
  fs::create_directories(installation.config);
  // The salt decodes to the 4 bytes 0, 1, 2, 3. Key derivation refuses it, so the password and the
  // empty ciphertext are never tried.
  std::ofstream(installation.vault_file) << R"({"version":1,"salt":"AAECAw==","nonce":"")"
                                         << R"(,"ciphertext":""})";
  Vault vault(installation);
  EXPECT_EQ(vault.unlock(kPassword), "err:Failed to derive vault key: salt is too short");
  EXPECT_EQ(vault.configure("new password", kPassword),
            "err:Failed to derive vault key: salt is too short");
  std::ofstream(installation.vault_file) << R"({"version":1})";
  // {"version":1} is 13 characters long, so the missing field is reported at the closing brace.
  EXPECT_EQ(vault.unlock(kPassword), "err:missing field `salt` at line 1 column 13");
  EXPECT_EQ(vault.configure("new password", kPassword),
            "err:missing field `salt` at line 1 column 13");
}


// Two runs of the application on one vault, each with its own unlocked
// state: every change lands on what the other wrote; a password changed in
// one locks the other at its next change; a vault cleared in one is not
// written back by the other.
TEST(VaultCommandsBetweenRuns, ChangesLandOnWhatTheOtherRunWrote) {
  Installation installation;
  Vault first(installation);
  Vault second(installation);
  ASSERT_EQ(first.configure(kPassword), "ok:" + unlocked(0));
  ASSERT_EQ(second.unlock(kPassword), "ok:" + unlocked(0));
  EXPECT_EQ(first.store("a", "1"), "ok:null");
  // The second run unlocked when the vault was empty. Had it written just what it held, "a" would
  // be lost here.
  EXPECT_EQ(second.store("b", "2"), "ok:null");
  // The delete removes nothing, but as a change it takes in what the other run wrote, so "b" shows
  // up in the list that follows.
  EXPECT_EQ(first.erase("never stored"), "ok:null");
  EXPECT_EQ(first.list(), R"(ok:["a","b"])");
  {
    Vault third(installation);
    EXPECT_EQ(third.unlock(kPassword), "ok:" + unlocked(2));
  }

  ASSERT_EQ(first.configure("new password", kPassword), "ok:" + unlocked(2));
  // The second run still holds the key of the old password, which does not open the file as it is
  // now. The store is refused and this run becomes locked.
  EXPECT_EQ(second.store("c", "3"), "err:Invalid master password");
  EXPECT_EQ(second.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(second.load("c"), "err:Secret vault is locked");
  // The count is 2, not 3: the refused "c" was not kept for later.
  EXPECT_EQ(second.unlock("new password"), "ok:" + unlocked(2));

  ASSERT_EQ(second.clear("new password"), fmt::format("ok:{}", kNotConfigured));
  // The first run is still unlocked with two secrets in memory. Writing them would bring the
  // cleared vault back, so the store must fail and leave no file.
  EXPECT_EQ(first.store("d", "4"), "err:Secret vault is not configured");
  EXPECT_EQ(first.status(), fmt::format("ok:{}", kNotConfigured));
  EXPECT_FALSE(fs::exists(installation.vault_file));
}

// The same between real processes storing at the same time.
TEST(VaultCommandsBetweenRuns, ProcessesStoringAtOnceKeepEverySecret) {
  Installation installation;
  {
    Vault setup(installation);
    ASSERT_EQ(setup.configure(kPassword), "ok:" + unlocked(0));
  }
  constexpr int kSecretsEach = 12;
  // The pipe is the starting gate: a child blocks in read until the parent, having forked both,
  // writes one byte for each.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> writers;
  for (int writer = 0; writer < 2; ++writer) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Exit code 1 means the writer did not get started, 2 that a store was refused. The inner
      // block destroys the Vault before _exit, which runs no destructors.
      int code = 0;
      {
        Vault vault(installation);
        char start = 0;
        if (vault.unlock(kPassword) != "ok:" + unlocked(0) || ::read(go[0], &start, 1) != 1) code = 1;
        for (int n = 0; code == 0 && n < kSecretsEach; ++n) {
          // The writer number is part of the key (w0-00 to w1-11), so the two never overwrite each
          // other and every lost store lowers the final count.
          const std::string answer = vault.store(fmt::format("w{}-{:02}", writer, n), "v");
          if (answer != "ok:null") {
            // A failed expectation in a child would not reach the parent's test result, so the
            // answer goes to stderr and the exit code carries the failure.
            fmt::print(stderr, "writer {} secret {}: {}\n", writer, n, answer);
            code = 2;
          }
        }
      }
      ::_exit(code);
    }
    writers.push_back(child);
  }
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  for (const pid_t writer : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  ::close(go[0]);
  ::close(go[1]);
  Vault reader(installation);
  // 2 writers with 12 secrets each make 24. A lower count would mean that one process wrote over
  // the other's changes.
  EXPECT_EQ(reader.unlock(kPassword), "ok:" + unlocked(2 * kSecretsEach));
}

// A writer killed just before its rename leaves a complete vault under a
// temporary name; earlier versions left ".secrets.vault.json.*.tmp" files.
// The next write removes both kinds, and so does clearing the vault.
TEST(VaultCommandsBetweenRuns, AKilledWritersLeftoversGoWithTheNextWriteOrAClear) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  // Only regular files are taken for leftovers.
  const std::vector<std::string> kept = {".secrets.vault.json.folder.tmp",
                                         ".secrets.vault.json.link.tmp"};
  fs::create_directory(installation.config / kept[0]);
  // The link points to a regular file, so a check that follows links would wrongly take it for a
  // leftover.
  fs::create_symlink(installation.vault_file, installation.config / kept[1]);
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(installation.config)) {
      const std::string name = entry.path().filename().string();
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) found.push_back(name);
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto leave_leftovers = [&](bool named_temporary) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Both settings are made in the child after the fork, so the parent's own writes go on
      // unaffected.
      platform::testing::force_named_temporaries(named_temporary);
      // SIGKILL cannot be caught, so no cleanup code runs and the temporary file stays. Were the
      // hook not reached, the child would exit normally and the WIFSIGNALED check below would
      // fail.
      platform::testing::set_before_rename_hook(+[] { ::raise(SIGKILL); });
      const VaultLocator locator{installation.config, installation.executable};
      (void)write_vault_file(locator, *parse_vault_file(read_text(installation.vault_file)));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::ofstream(installation.config / ".secrets.vault.json.1f2e3d.tmp")
        << read_text(installation.vault_file);
    // Makes sure there is something to remove: one file from the killed writer and the one written
    // by hand. The kept names are already filtered out.
    const auto found = names();
    ASSERT_EQ(std::count_if(found.begin(), found.end(),
                            [](const std::string& name) { return name.ends_with(".tmp"); }),
              2);
  };

  for (const bool named_temporary : {false, true}) {
    leave_leftovers(named_temporary);
    EXPECT_EQ(vault.store("a", "1"), "ok:null");
    // The commands also keep a lock file beside the vault. It is no leftover, and it stays even
    // after the vault is cleared.
    EXPECT_EQ(names(), (std::vector<std::string>{"secrets.vault.json", "secrets.vault.json.lock"}))
        << named_temporary;
  }
  leave_leftovers(false);
  ASSERT_EQ(vault.clear(kPassword), fmt::format("ok:{}", kNotConfigured));
  EXPECT_EQ(names(), std::vector<std::string>{"secrets.vault.json.lock"});
  EXPECT_TRUE(fs::is_directory(installation.config / kept[0]));
  EXPECT_TRUE(fs::is_symlink(installation.config / kept[1]));
}

}  // namespace
}  // namespace tx::config
