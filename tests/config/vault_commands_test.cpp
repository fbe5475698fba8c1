#include "config/vault_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <map>

#include "config/secret_vault_state.h"
#include "app/dispatcher.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::config {
namespace {
namespace fs = std::filesystem;

using Handler = void (*)(core::Call&);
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
constexpr std::string_view kNotConfigured =
    R"({"isConfigured":false,"isUnlocked":false,"secretCount":0})";
constexpr std::string_view kLocked = R"({"isConfigured":true,"isUnlocked":false,"secretCount":0})";

std::string unlocked(int count) {
  return fmt::format(R"({{"isConfigured":true,"isUnlocked":true,"secretCount":{}}})", count);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The folders of one installation; each Vault on it is one run of the application.
struct Installation {
  test::TempDir temp;
  fs::path config = temp.path() / "config";
  fs::path executable = temp.path() / "bin" / "tarvex";
  fs::path vault_file = config / "secrets.vault.json";
  fs::path legacy_file = temp.path() / "bin" / "secrets.vault.json";
};

class Vault {
 public:
  explicit Vault(const Installation& installation)
      : fixture_(core::AppOptions{.config_dir = {.override_dir = installation.config}}) {
    fixture_.app().states().manage<SecretVaultState>(installation.executable);
  }

  // "ok:{body}" or "err:{text}", so one comparison shows both.
  std::string run(std::string_view command, json::Value args = json::Value::object()) {
    test::ReplyLog log;
    const core::CommandEntry entry{command, core::CommandKind::Sync,
                                   kHandlers.find(command)->second, nullptr};
    auto invocation = fixture_.call(std::string(command), std::move(args), log);
    core::run_command(fixture_.app(), entry, invocation);
    const auto outcomes = log.outcomes();
    if (outcomes.size() != 1) return "answered " + std::to_string(outcomes.size()) + " times";
    return (outcomes[0].ok ? "ok:" : "err:") + outcomes[0].body;
  }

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
  EXPECT_FALSE(fs::exists(installation.vault_file));
}

TEST(VaultCommands, NewPasswordsNeedEightCharactersBesideSurroundingWhiteSpace) {
  const std::string too_short = "err:Master password must be at least 8 characters";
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
    Installation installation;
    Vault vault(installation);
    EXPECT_EQ(vault.configure(password), accepted ? "ok:" + unlocked(0) : too_short) << password;
    EXPECT_EQ(fs::exists(installation.vault_file), accepted) << password;
  }
}

TEST(VaultCommands, SecretsSurviveLockingAndARestart) {
  Installation installation;
  {
    Vault vault(installation);
    ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
    EXPECT_EQ(vault.store("sftp:host", "s3cret"), "ok:null");
    EXPECT_EQ(vault.store("sftp:host", "changed"), "ok:null");
    EXPECT_EQ(vault.store("", ""), "ok:null");
    EXPECT_EQ(vault.status(), "ok:" + unlocked(2));
    EXPECT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
    EXPECT_EQ(vault.load("sftp:host"), "err:Secret vault is locked");
    EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
    EXPECT_EQ(vault.unlock("correct horse "), "err:Invalid master password");
    EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
    EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(2));
    // A wrong password on an unlocked vault keeps it unlocked.
    EXPECT_EQ(vault.unlock("wrong"), "err:Invalid master password");
    EXPECT_EQ(vault.load("sftp:host"), R"(ok:"changed")");
  }
  Vault restarted(installation);
  EXPECT_EQ(restarted.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(restarted.unlock(kPassword), "ok:" + unlocked(2));
  EXPECT_EQ(restarted.load("sftp:host"), R"(ok:"changed")");
  EXPECT_EQ(restarted.load(""), R"(ok:"")");
  EXPECT_EQ(restarted.load("SFTP:host"), "ok:null");
}

TEST(VaultCommands, ListsKeysByPrefixInByteOrder) {
  Installation installation;
  Vault vault(installation);
  ASSERT_EQ(vault.configure(kPassword), "ok:" + unlocked(0));
  for (std::string_view key : {"b", "a", "ab", "B", "\xC3\xA4"}) {
    ASSERT_EQ(vault.store(key, "v"), "ok:null");
  }
  EXPECT_EQ(vault.list(), "ok:[\"B\",\"a\",\"ab\",\"b\",\"\xC3\xA4\"]");
  EXPECT_EQ(vault.list(""), "ok:[\"B\",\"a\",\"ab\",\"b\",\"\xC3\xA4\"]");
  EXPECT_EQ(vault.list("a"), R"(ok:["a","ab"])");
  EXPECT_EQ(vault.list("A"), "ok:[]");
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
  const std::string first_file = read_text(installation.vault_file);

  // Unlocked: the held key is the check.
  EXPECT_EQ(vault.configure("new password"), "err:Current master password is required");
  EXPECT_EQ(vault.configure("new password", "wrong"), "err:Invalid master password");
  EXPECT_EQ(read_text(installation.vault_file), first_file);
  EXPECT_EQ(vault.configure("new password", kPassword), "ok:" + unlocked(1));
  const auto salt_of = [](const std::string& text) { return json::parse_value(text)["salt"]; };
  EXPECT_NE(salt_of(read_text(installation.vault_file)), salt_of(first_file));

  // Locked: the file is opened with the current password.
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.configure("third password"), "err:Current master password is required");
  EXPECT_EQ(vault.configure("third password", kPassword), "err:Invalid master password");
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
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
  fs::copy_file(installation.vault_file, installation.legacy_file.parent_path() / "x");

  EXPECT_EQ(vault.clear(), "err:Current master password is required");
  EXPECT_EQ(vault.clear("wrong"), "err:Invalid master password");
  ASSERT_TRUE(fs::exists(installation.vault_file));
  ASSERT_EQ(vault.unlock(kPassword), "ok:" + unlocked(0));
  EXPECT_EQ(vault.clear(), "err:Current master password is required");
  EXPECT_EQ(vault.clear("wrong"), "err:Invalid master password");
  EXPECT_EQ(vault.status(), "ok:" + unlocked(0));

  fs::rename(installation.legacy_file.parent_path() / "x", installation.legacy_file);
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
  fs::create_directories(installation.legacy_file.parent_path());
  fs::rename(installation.vault_file, installation.legacy_file);

  Vault vault(installation);
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(1));
  EXPECT_FALSE(fs::exists(installation.vault_file));
  EXPECT_EQ(vault.store("b", "2"), "ok:null");
  EXPECT_TRUE(fs::exists(installation.vault_file));
  EXPECT_TRUE(fs::exists(installation.legacy_file));
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(2));
}

TEST(VaultCommands, ABlankVaultFileIsConfiguredButCannotBeOpened) {
  Installation installation;
  fs::create_directories(installation.config);
  std::ofstream(installation.vault_file) << "  \n";
  Vault vault(installation);
  EXPECT_EQ(vault.status(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "err:Secret vault is not configured");
  EXPECT_EQ(vault.clear(kPassword), "err:Secret vault is not configured");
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
  std::ofstream(installation.config) << "not a folder";

  EXPECT_EQ(vault.store("a", "1"), "err:Not a directory (os error 20)");
  EXPECT_EQ(vault.load("a"), R"(ok:"1")");
  EXPECT_EQ(vault.erase("missing"), "err:Not a directory (os error 20)");

  fs::remove(installation.config);
  fs::rename(moved, installation.config);
  EXPECT_EQ(vault.store("b", "2"), "ok:null");
  ASSERT_EQ(vault.lock(), fmt::format("ok:{}", kLocked));
  EXPECT_EQ(vault.unlock(kPassword), "ok:" + unlocked(2));
}

TEST(VaultCommands, DamagedFilesAnswerTheFileTexts) {
  Installation installation;
  fs::create_directories(installation.config);
  std::ofstream(installation.vault_file) << R"({"version":1,"salt":"AAECAw==","nonce":"")"
                                         << R"(,"ciphertext":""})";
  Vault vault(installation);
  EXPECT_EQ(vault.unlock(kPassword), "err:Failed to derive vault key: salt is too short");
  EXPECT_EQ(vault.configure("new password", kPassword),
            "err:Failed to derive vault key: salt is too short");
  std::ofstream(installation.vault_file) << R"({"version":1})";
  EXPECT_EQ(vault.unlock(kPassword), "err:missing field `salt` at line 1 column 13");
  EXPECT_EQ(vault.configure("new password", kPassword),
            "err:missing field `salt` at line 1 column 13");
}

}  // namespace
}  // namespace tx::config
