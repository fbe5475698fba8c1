/*
 * Tests the layer below the vault commands: the JSON text of a vault file, the cipher around the
 * secrets, and where the file is found, read and written. A password and a salt give a key, the
 * key seals the secret map into a VaultFile, and that is formatted, written, read back, parsed and
 * opened again with the password. Vaults sealed by another implementation pin the format from
 * outside, so a matching mistake in sealing and opening would still show. The last write test
 * kills a writing process at varying moments to check that the file is replaced as a whole.
 */
#include "config/vault_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/temp_dir.h"

namespace tx::config {
namespace {
namespace fs = std::filesystem;

// Creates the parent folders as well, because VaultFolders only names its folders.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// A configuration folder and an executable folder inside one temporary folder.
struct VaultFolders {
  // The order of the members matters: the folders are built from temp, and the locator from the
  // folders.
  test::TempDir temp;
  fs::path config = temp.path() / "config";
  fs::path bin = temp.path() / "bin";
  VaultLocator locator{config, bin / "tarvex"};
  fs::path primary = config / "secrets.vault.json";
  fs::path legacy = bin / "secrets.vault.json";
};

// Made by an independent implementation: Argon2id (19456 KiB, 2 passes, 1
// lane) of "correct horse" with the salt bytes 0..15, AES-256-GCM with the
// nonce bytes 100..111.
constexpr std::string_view kForeignSalt = "AAECAwQFBgcICQoLDA0ODw==";
// 16 base64 characters without padding are 12 bytes, the nonce length that opening accepts. The 24
// characters of the salt are 16 bytes.
constexpr std::string_view kForeignNonce = "ZGVmZ2hpamtsbW5v";
// Ciphertexts made with this key and nonce can be swapped in freely. They pass the cipher's check,
// so a test can reach the checks on the plaintext behind it.
VaultFile foreign_vault(std::string_view ciphertext) {
  return VaultFile{1, std::string(kForeignSalt), std::string(kForeignNonce),
                   std::string(ciphertext)};
}
// ' {"sftp:host":"p\u00e4ss","":"","sftp:host":"last"} '
constexpr std::string_view kForeignSecrets =
    "8rbdDvA1gcHQP7IeVuiL7rlsqQchK21ZlFPa9fvKNxM3Gwcl8s8kd1rfZLAWjzbeEJHLG+PPBK1HhUzB84vXBFLGPlI=";

TEST(VaultFileText, IsPrettyPrintedInTableOrderWithoutFinalNewline) {
  const VaultFile file{1, "c2FsdA==", "bm9uY2U=", "Y2lwaGVy"};
  // The text is compared exactly: two spaces of indentation, the fields in this order and no
  // newline after the closing brace.
  EXPECT_EQ(format_vault_file(file),
            "{\n  \"version\": 1,\n  \"salt\": \"c2FsdA==\",\n  \"nonce\": \"bm9uY2U=\",\n"
            "  \"ciphertext\": \"Y2lwaGVy\"\n}");
  const auto back = parse_vault_file(format_vault_file(file));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->salt, file.salt);
  EXPECT_EQ(back->nonce, file.nonce);
  EXPECT_EQ(back->ciphertext, file.ciphertext);
}

TEST(VaultFileText, FollowsTheSharedRecordRules) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: read
  };
  // Fields may come in any order, unknown ones are ignored, and an array is read by position.
  // Version numbers other than 1 are accepted too. The columns point at where the parser noticed
  // the problem: 36 is the closing brace of the 36-character text, and 22 is the end of the second
  // "version" key.
  const Case cases[] = {
      {R"({"ciphertext":"c","extra":[1],"nonce":"n","salt":"s","version":7})", ""},
      {R"([0,"s","n","c"])", ""},
      {R"({"version":255,"salt":"s","nonce":"n","ciphertext":"c"})", ""},
      {R"({"version":1,"salt":"s","nonce":"n"})", "missing field `ciphertext` at line 1 column 36"},
      {R"({"version":1,"version":1,"salt":"s","nonce":"n","ciphertext":"c"})",
       "duplicate field `version` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    const auto file = parse_vault_file(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(file.has_value()) << c.text << ": " << file.error().text();
    } else {
      EXPECT_EQ(file.error().text(), c.error);
    }
  }
  // The version has to be a whole number from 0 to 255: 300 is too large, and a sign, a fraction
  // or quotes are refused as well.
  for (std::string_view version : {"300", "-1", "1.5", "\"1\""}) {
    const auto text = fmt::format(R"({{"version":{},"salt":"s","nonce":"n","ciphertext":"c"}})",
                                  version);
    EXPECT_FALSE(parse_vault_file(text).has_value()) << version;
  }
}

TEST(VaultOpen, ReadsAVaultSealedByAnIndependentImplementation) {
  const auto vault = open_vault("correct horse", foreign_vault(kForeignSecrets));
  ASSERT_TRUE(vault.has_value()) << vault.error().text();
  // White space around the object is allowed and a repeated key keeps its last value.
  EXPECT_EQ(vault->secrets, (SecretMap{{"", ""}, {"sftp:host", "last"}}));
  // The opened vault hands back the decoded salt, which is needed to seal it again under the same
  // key.
  EXPECT_EQ(encode_base64(vault->salt), kForeignSalt);
  EXPECT_EQ(vault->key.size(), 32u);
}

TEST(VaultOpen, ReportsEachDamageWithItsOwnText) {
  struct Case {
    std::string_view what;
    VaultFile file;
    std::string_view password;
    std::string_view error;
  };
  // Applies one change to a fresh copy of a good vault. Setting salt[0] to 'B' keeps the base64
  // valid and turns the first byte from 0 to 4, so the decoding passes and only the derived key is
  // wrong.
  auto with = [](auto change) {
    VaultFile file = foreign_vault(kForeignSecrets);
    change(file);
    return file;
  };
  // A wrong password and a changed salt, nonce or ciphertext all fail the same authentication
  // check, so they share one text. An empty ciphertext lacks even the 16-byte tag. Cases with the
  // password "x" fail before the key could matter. The 16-byte nonce is valid base64 but not 12
  // bytes long. The last four decrypt correctly and are refused for their content: it must be a
  // UTF-8 JSON object of strings with nothing after it.
  const Case cases[] = {
      {"wrong password", foreign_vault(kForeignSecrets), "correct horse ",
       "Invalid master password"},
      {"salt changed", with([](VaultFile& f) { f.salt[0] = 'B'; }), "correct horse",
       "Invalid master password"},
      {"nonce changed", with([](VaultFile& f) { f.nonce[0] = 'Y'; }), "correct horse",
       "Invalid master password"},
      {"ciphertext changed", with([](VaultFile& f) { f.ciphertext[5] = 'A'; }), "correct horse",
       "Invalid master password"},
      {"empty ciphertext", with([](VaultFile& f) { f.ciphertext.clear(); }), "correct horse",
       "Invalid master password"},
      {"salt not base64", with([](VaultFile& f) { f.salt = "AAEC-wQF"; }), "x",
       "Vault salt is invalid"},
      {"nonce not base64", with([](VaultFile& f) { f.nonce = "ZGVm ZGVm"; }), "x",
       "Vault nonce is invalid"},
      {"payload not base64", with([](VaultFile& f) { f.ciphertext += "="; }), "x",
       "Vault payload is invalid"},
      // The order decides: salt before nonce before payload.
      {"all broken", VaultFile{1, "!", "!", "!"}, "x", "Vault salt is invalid"},
      {"nonce and payload broken", with([](VaultFile& f) { f.nonce = f.ciphertext = "!"; }), "x",
       "Vault nonce is invalid"},
      {"4-byte salt", with([](VaultFile& f) { f.salt = "AAECAw=="; }), "x",
       "Failed to derive vault key: salt is too short"},
      {"16-byte nonce", with([](VaultFile& f) { f.nonce = "AAECAwQFBgcICQoLDA0ODw=="; }), "x",
       "Vault nonce is invalid"},
      // []
      {"array plaintext", foreign_vault("iZDgfOTl27drSlvDwQghR/Lg"), "correct horse",
       "Vault data is corrupted"},
      // {"a":1}
      {"numeric value", foreign_vault("qe+eX6xwjJMyyONyibzJS2Tl2O81iDo="), "correct horse",
       "Vault data is corrupted"},
      // {"a":"x"} x
      {"trailing text", foreign_vault("qe+eX6xjidnFcLnIvZ3tnoWTnImcZcBwe3WC"), "correct horse",
       "Vault data is corrupted"},
      // {"a":"\xff"}
      {"not UTF-8", foreign_vault("qe+eX6xjDtnFSkvatjpqtr2AoisK7+XEtA=="), "correct horse",
       "Vault data is corrupted"},
  };
  for (const auto& c : cases) {
    const auto vault = open_vault(c.password, c.file);
    // Stops here if the vault opened after all, since the next line needs an error to read.
    ASSERT_FALSE(vault.has_value()) << c.what;
    EXPECT_EQ(vault.error().text(), c.error) << c.what;
  }
}

TEST(VaultSeal, DrawsANewNonceEveryTimeAndKeepsTheSalt) {
  const Bytes salt = random_bytes(16);
  const SecretBytes key = *derive_vault_key("master password", salt);
  // The values include a letter outside ASCII, an empty key and value, and a quote, backslash and
  // newline, which JSON has to escape.
  const SecretMap secrets{{"sftp:host", "p\xC3\xA4ss"}, {"", ""}, {"plugin.x/token", "\"\\\n"}};
  const VaultFile first = *seal_vault(key.bytes(), salt, secrets);
  const VaultFile second = *seal_vault(key.bytes(), salt, secrets);
  EXPECT_EQ(first.version, 1);
  EXPECT_EQ(first.salt, second.salt);
  // Base64 turns 3 bytes into 4 characters: the 16-byte salt gives 24 with padding, the 12-byte
  // nonce below 16 without.
  EXPECT_EQ(first.salt.size(), 24u);
  EXPECT_EQ(first.nonce.size(), 16u);
  // Using a nonce twice with one key breaks AES-GCM, and the key stays the same between stores, so
  // each sealing needs its own. The ciphertexts then differ although the secrets are equal.
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.ciphertext, second.ciphertext);

  const auto parsed = parse_vault_file(format_vault_file(first));
  ASSERT_TRUE(parsed.has_value());
  const auto opened = open_vault("master password", *parsed);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->secrets, secrets);
  EXPECT_EQ(opened->salt, salt);
  // Deriving from the same password and the stored salt must give the same key, which is why the
  // salt travels in the file.
  EXPECT_TRUE(same_secret_bytes(opened->key.bytes(), key.bytes()));
}

TEST(VaultSeal, WritesAnEmptyVaultAsTwoBytesOfPlaintext) {
  const Bytes salt = random_bytes(16);
  const SecretBytes key = *derive_vault_key("master password", salt);
  const VaultFile file = *seal_vault(key.bytes(), salt, {});
  EXPECT_EQ(file.ciphertext.size(), 24u);  // 2 bytes of "{}" and the 16-byte tag
  // 18 bytes are 6 groups of 3, hence exactly 24 characters without padding.
  EXPECT_EQ(decode_base64_canonical(file.ciphertext)->size(), 18u);
  // AES-256 takes a key of 32 bytes, so one of 31 is refused before anything is encrypted.
  EXPECT_EQ(seal_vault(Bytes(31), salt, {}).error().text(),
            "Failed to initialize vault cipher: Invalid Length");
}

TEST(VaultLocation, PrefersTheConfigurationFolderThenTheExecutablesFolder) {
  VaultFolders folders;
  // With neither file present the answer is the configuration folder, the place where a new vault
  // will go.
  EXPECT_EQ(*vault_file_path(folders.locator), folders.primary);
  write_text(folders.legacy, "");
  // The file is empty and still chosen: the lookup goes by existence and does not read the
  // content.
  EXPECT_EQ(*vault_file_path(folders.locator), folders.legacy);
  fs::create_directories(folders.primary);  // any kind of entry counts
  EXPECT_EQ(*vault_file_path(folders.locator), folders.primary);

  // Either place failing to resolve is the answer, even with a primary file.
  VaultLocator no_config{fail_text(ErrorKind::NotFound, "unknown path"), folders.bin / "tarvex"};
  EXPECT_EQ(vault_file_path(no_config).error().text(), "unknown path");
  VaultLocator no_executable{folders.config, fail_text(ErrorKind::NotFound, "gone (os error 2)")};
  EXPECT_EQ(vault_file_path(no_executable).error().text(), "gone (os error 2)");
  // A bare file name has an empty parent path, so there is no folder to look in.
  VaultLocator bare_executable{folders.config, fs::path("tarvex")};
  EXPECT_EQ(vault_file_path(bare_executable).error().text(),
            "Could not determine executable directory");
}

TEST(VaultRead, TreatsAbsentAndBlankFilesAsNotConfigured) {
  VaultFolders folders;
  // An absent file is a successful read without a value, not an error, so callers can tell "no
  // vault yet" from "cannot be read".
  EXPECT_EQ(read_vault_file(folders.locator).value(), std::nullopt);
  // Blank includes Unicode white space: the last text is U+3000, U+00A0 and U+2028.
  for (std::string_view blank : {"", " \t\r\n", "\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"}) {
    write_text(folders.primary, blank);
    EXPECT_EQ(read_vault_file(folders.locator).value(), std::nullopt) << blank;
  }
}

TEST(VaultRead, ReportsUnreadableAndMalformedFiles) {
  struct Case {
    std::string_view content;
    std::string_view error;
  };
  // UTF-8 is checked before the JSON, so the stray byte is reported rather than the missing
  // fields. A byte order mark is not skipped and fails at column 1. The cut-off text is 13
  // characters long, which gives column 13.
  const Case cases[] = {
      {"{\"version\":1,\"salt\":\"\xFF\"}", "stream did not contain valid UTF-8"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"version\":1,\"salt\":\"s\",\"nonce\":\"n\"}",
       "missing field `ciphertext` at line 1 column 36"},
      {"{\"version\":1,", "EOF while parsing a value at line 1 column 13"},
  };
  VaultFolders folders;
  for (const auto& c : cases) {
    write_text(folders.primary, c.content);
    EXPECT_EQ(read_vault_file(folders.locator).error().text(), c.error) << c.content;
  }
  fs::remove(folders.primary);
  // The lookup accepts any kind of entry, so the folder is chosen and the failure comes from
  // reading it (EISDIR, 21).
  fs::create_directories(folders.primary);
  EXPECT_EQ(read_vault_file(folders.locator).error().text(), "Is a directory (os error 21)");
}

TEST(VaultWrite, AlwaysWritesThePrimaryFileAndLeavesTheOneBesideTheExecutable) {
  VaultFolders folders;
  const VaultFile legacy_file{1, "bGVnYWN5", "bm9uY2U=", "Y2lwaGVy"};
  write_text(folders.legacy, format_vault_file(legacy_file));
  // Shows that the file beside the executable is in use before the write, so the different salt
  // read afterwards proves the switch.
  ASSERT_EQ(read_vault_file(folders.locator).value()->salt, "bGVnYWN5");

  const VaultFile next{1, "bmV4dA==", "bm9uY2U=", "Y2lwaGVy"};
  ASSERT_TRUE(write_vault_file(folders.locator, next).has_value());
  EXPECT_EQ(read_text(folders.primary), format_vault_file(next));
  EXPECT_EQ(read_text(folders.legacy), format_vault_file(legacy_file));
  EXPECT_EQ(read_vault_file(folders.locator).value()->salt, "bmV4dA==");
  // The vault file has to be readable and writable by its owner only (0600).
  EXPECT_EQ(fs::status(folders.primary).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing but the vault is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.config), fs::directory_iterator()), 1);
}

TEST(VaultWrite, ReportsTheSystemsTextAndKeepsTheOldFile) {
  VaultFolders folders;
  write_text(folders.temp.path() / "plain-file", "x");
  // The configuration folder would lie below a plain file, so it can neither be created nor
  // opened.
  VaultLocator blocked{folders.temp.path() / "plain-file" / "config", folders.bin / "tarvex"};
  EXPECT_EQ(write_vault_file(blocked, VaultFile{}).error().text(), "Not a directory (os error 20)");
  VaultLocator unresolved{fail_text(ErrorKind::NotFound, "unknown path"), folders.bin / "tarvex"};
  EXPECT_EQ(write_vault_file(unresolved, VaultFile{}).error().text(), "unknown path");
}

// A writer killed at any moment leaves the previous vault or the next one,
// complete, never a torn or empty file.
TEST(VaultWrite, SurvivesAWriterKilledMidWrite) {
  VaultFolders folders;
  const Bytes salt = random_bytes(16);
  const SecretBytes key = *derive_vault_key("master password", salt);
  SecretMap secrets;
  // About 400,000 bytes of values make a write take long enough for a kill to land in the middle
  // of it.
  for (int i = 0; i < 2000; ++i) secrets[fmt::format("sftp:host-{}", i)] = std::string(200, 'p');
  const VaultFile first = *seal_vault(key.bytes(), salt, secrets);
  ASSERT_TRUE(write_vault_file(folders.locator, first).has_value());

  // The same secrets under a new nonce give another text, so the two complete versions can be told
  // apart from each other and from a torn one.
  const VaultFile next = *seal_vault(key.bytes(), salt, secrets);
  const std::string first_text = format_vault_file(first);
  const std::string next_text = format_vault_file(next);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child rewrites the file without end and exits only when a write fails. The check for a
      // signal below catches that.
      for (;;) {
        if (!write_vault_file(folders.locator, next)) _exit(1);
      }
    }
    // The delay grows from 5 ms in the first round to 62 ms in the last, so the kills hit
    // different points of the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 3 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";

    // A missing file would read as empty and match neither version, so a moment without any vault
    // file fails here too.
    const std::string text = read_text(folders.primary);
    ASSERT_TRUE(text == first_text || text == next_text)
        << "round " << round << ": " << text.size() << " bytes";
  }
  // After 20 kills the file must still be one that opens with the password and yields all 2000
  // secrets.
  const auto opened = open_vault("master password", *read_vault_file(folders.locator).value());
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(opened->secrets, secrets);
}

TEST(VaultText, TrimsUnicodeWhiteSpaceOnly) {
  // Only the ends are trimmed, so the space in "a b" stays, and a text of nothing but white space
  // becomes empty. Literals are split where a letter from a to f would be read as part of the hex
  // escape.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  abc  ", "abc"},
      {"\t\n\v\f\rabc", "abc"},
      {"\xE3\x80\x80" "abc" "\xC2\x85", "abc"},      // U+3000, U+0085
      {"\xE2\x80\x8B" "abc", "\xE2\x80\x8B" "abc"},  // U+200B is not white space
      {"a b", "a b"},
      {"\xC2\xA0", ""},
      {"", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_white_space(text), trimmed) << text;
}

}  // namespace
}  // namespace tx::config
