// Package reading and fingerprints: the entry guards on hand-made archives,
// what inspection reports, and both fingerprints against digests made
// outside the code under test.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "archive/zip_reader.h"
#include "plugins/plugin_package.h"
#include "plugin_test_support.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

// Packages are written into dir_, beside the plugins folder. The fixture only names plugins_ and
// does not create it, so a test starts with no plugin installed.
class PluginPackage : public ::testing::Test {
 protected:
  // A table that builds several packages before reading any must give each its own name, or they
  // would all share p.txx.
  std::filesystem::path package(const std::string& bytes, const std::string& name = "p.txx") {
    const auto path = dir_.path() / name;
    write_file(path, bytes);
    return path;
  }
  // Folds three outcomes into one string. The "open: " prefix tells an archive that could not be
  // opened from one that opened and was then refused by the entry check.
  std::string guards(const std::vector<ZipEntrySpec>& entries) {
    auto archive = archive::ZipArchive::open(package(build_zip(entries), "g.txx").string());
    if (!archive) return "open: " + archive.error().text();
    const auto checked = plugins::check_package_entries(*archive);
    return checked ? "ok" : checked.error().text();
  }
  // A success returns the serialised inspection, so a case that should have been refused shows in
  // the failure message what was accepted.
  std::string inspect(const std::filesystem::path& path) {
    const auto result = plugins::inspect_package_file(plugins_, path);
    return result ? serialize_plugin_install_inspection(*result) : result.error().text();
  }
  test::TempDir dir_;
  std::filesystem::path plugins_ = dir_.path() / "plugins";
};

// The names f0.txt, f1.txt and so on are all different and hold one byte each, so neither the
// duplicate check nor the size limit can answer in place of the entry count.
std::vector<ZipEntrySpec> many_entries(std::size_t count) {
  std::vector<ZipEntrySpec> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back({fmt::format("f{}.txt", i), "x"});
  return entries;
}

TEST_F(PluginPackage, EntryGuards) {
  struct Case {
    std::string label;
    std::vector<ZipEntrySpec> entries;
    // None of the expected texts starts with "open: ", so every refusal in the table, the
    // encrypted entry included, comes from check_package_entries and not from opening the archive.
    std::string expected;
  };
  // The fourth field is a declared size that need not match the data: 67,108,860 + 4 is exactly 64
  // MiB and passes, + 5 is one byte over. 1 + UINT64_MAX would wrap to 0 and slip under the limit,
  // hence the separate overflow error. Duplicates ignore case and a trailing slash, and the later
  // name is reported. Paths are judged by depth: a/../b.js ends at b.js inside the root, but
  // a/../../x steps above it.
  const Case cases[] = {
      {"2048 entries", many_entries(2048), "ok"},
      {"2049 entries", many_entries(2049), "Plugin package contains too many entries"},
      {"declared sum at the limit", {{"a", "", false, 67'108'860}, {"b", "", false, 4}}, "ok"},
      {"declared sum one past", {{"a", "", false, 67'108'860}, {"b", "", false, 5}},
       "Plugin package exceeds the 64 MiB extracted-size limit"},
      {"u64 overflow", {{"a", "x"}, {"b", "", false, UINT64_MAX}}, "Plugin package size overflow"},
      {"folder and file differ in case", {{"docs/", ""}, {"Docs", "x"}}, "Archive contains a duplicate entry: Docs"},
      {"readme in two cases", {{"README.md", "x"}, {"readme.MD", "y"}},
       "Archive contains a duplicate entry: readme.MD"},
      {"file and folder", {{"a/b.js", "x"}, {"a/b.js/", ""}}, "Archive contains a duplicate entry: a/b.js/"},
      {"empty name", {{"", "x"}}, "Archive contains a duplicate entry: "},
      {"climbing inside", {{"a/../b.js", "x"}}, "ok"},
      {"climbing out", {{"../x", "x"}}, "Archive entry is not contained: ../x"},
      {"climbing out later", {{"a/../../x", "x"}}, "Archive entry is not contained: a/../../x"},
      {"absolute", {{"/x", "x"}}, "Archive entry is not contained: /x"},
      {"drive", {{"C:x", "x"}}, "Archive entry is not contained: C:x"},
      {"drive root", {{"C:/b.js", "x"}}, "Archive entry is not contained: C:/b.js"},
      {"backslash", {{"a\\b", "x"}}, "Archive entry is not contained: a\\b"},
      {"encrypted", {{"plugin.json", "x", false, std::nullopt, 0, true}}, "No password provided"},
  };
  for (const Case& c : cases) EXPECT_EQ(guards(c.entries), c.expected) << c.label;
}

TEST_F(PluginPackage, InspectionReportsCodeReadmeAndFingerprint) {
  const auto path = package(plugin_package("demo", "fetch('x')", {{"README.md", "# Demo"}}));
  const auto result = plugins::inspect_package_file(plugins_, path);
  ASSERT_TRUE(result) << result.error().text();
  // After inspection entry_point holds the code itself, no longer the file name from the manifest.
  EXPECT_EQ(result->manifest.entry_point, "fetch('x')");
  EXPECT_EQ(result->manifest.readme, "# Demo");
  EXPECT_EQ(result->manifest.permissions, std::vector<std::string>{"network.http"});
  EXPECT_FALSE(result->is_update);
  // The plain digest of the file, as any other tool computes it.
  const auto sum = test::run_process("/usr/bin/sha256sum", {path.string()}, "");
  // sha256sum prints the digest before the file name; 32 bytes in hex are the first 64 characters.
  EXPECT_EQ(result->fingerprint, sum.out.substr(0, 64));
  EXPECT_EQ(plugins::inspect_package_file(plugins_, path)->fingerprint, result->fingerprint);

  // The same package counts as an update once a manifest stands in the folder of its id, so the
  // is_update check above has to run before this write.
  write_file(plugins_ / "demo" / "plugin.json", manifest_text("demo"));
  EXPECT_TRUE(plugins::inspect_package_file(plugins_, path)->is_update);
}

TEST_F(PluginPackage, InspectionRefusals) {
  // Opening a named pipe for reading normally blocks until a writer appears, so the kind of file
  // must be settled first. Otherwise this case would hang instead of failing.
  const std::filesystem::path fifo = dir_.path() / "fifo.txx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.path() / "folder.txx");
  struct Case {
    std::string label;
    std::filesystem::path path;
    std::string expected;
  };
  const auto own_readme = manifest_text("demo", R"("readme":"mine")");
  // Anything that is not a regular file gets the same answer as a missing one. The manifest is
  // looked up by exact case and at the root only. The entry point outside the package is refused
  // for its path although no such file was packed, so that check comes before the lookup. A call
  // to fetch in the code demands network.http, and the byte 0xff can never occur in UTF-8.
  const Case cases[] = {
      {"missing", dir_.path() / "none.txx", "Plugin package was not found"},
      {"folder", dir_.path() / "folder.txx", "Plugin package was not found"},
      {"FIFO", fifo, "Plugin package was not found"},
      {"no archive", package("not a zip", "text.txx"), "Failed to read archive: Not a zip archive"},
      {"no entries", package(build_zip({}), "empty.txx"), "plugin.json must exist at the package root"},
      {"manifest in another case", package(build_zip({{"Plugin.json", manifest_text("a")}}), "case.txx"),
       "plugin.json must exist at the package root"},
      {"manifest in a folder", package(build_zip({{"plugin/plugin.json", manifest_text("a")}}), "deep.txx"),
       "plugin.json must exist at the package root"},
      {"no code", package(build_zip({{"plugin.json", manifest_text("a")}}), "nocode.txx"),
       "Plugin entry point not found in archive: index.js"},
      {"code not UTF-8", package(build_zip({{"plugin.json", manifest_text("a")}, {"index.js", "\xff"}}), "bin.txx"),
       "stream did not contain valid UTF-8"},
      {"entry point outside",
       package(build_zip({{"plugin.json", manifest_text("a", "", "../x.js")}}), "out.txx"),
       "Plugin entry point must be a contained relative package path"},
      {"permission missing",
       package(build_zip({{"plugin.json", manifest_text("a", R"("permissions":["ui.dialog"])")},
                          {"index.js", "fetch(1)"}}),
               "perm.txx"),
       "Plugin manifest is missing required permission: network.http"},
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(c.path), c.expected) << c.label;

  // A manifest's own readme wins over the package's file.
  const auto path = package(build_zip({{"plugin.json", own_readme}, {"index.js", ""}, {"README.md", "file"}}));
  // The empty index.js also shows that the entry point has to exist but may have no content.
  EXPECT_EQ(plugins::inspect_package_file(plugins_, path)->manifest.readme, "mine");
}

// Computes the expected digest with OpenSSL directly. The {:02x} keeps leading zeros, so byte 10
// becomes "0a" and the result is always 64 characters long.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Puts the length in front as eight bytes, so the borders between joined parts count: "ab" + "c"
// and "a" + "bc" give different input. An empty part still adds eight zero bytes.
std::string length_prefixed(const std::string& part) {
  std::string out;
  std::uint64_t size = part.size();
  // The low byte goes first: a size of 300 is 0x012c and is written as 2c 01 followed by six zero
  // bytes.
  for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xff));
  return out + part;
}

TEST_F(PluginPackage, DraftFingerprintCoversManifestCodeAndReadme) {
  // The manifest is awkward on purpose for this test: permissions unsorted and with a duplicate,
  // plus a readme, a path and an entry point that the fingerprint must disregard.
  plugins::PluginManifest manifest = plugins::parse_plugin_manifest(
      manifest_text("demo", R"("permissions":["ui.dialog","app.navigate","ui.dialog"],"readme":"x","path":"/p")",
                    "main.js"));
  const auto inspected = plugins::inspect_plugin_draft(plugins_, manifest, "code", "");
  ASSERT_TRUE(inspected) << inspected.error().text();
  // The readme passed as an argument replaces the manifest's "x" even when it is empty.
  EXPECT_EQ(inspected->manifest.readme, "");
  EXPECT_EQ(inspected->manifest.entry_point, "code");
  // The digest runs over these exact bytes, so key order and the explicit nulls are part of the
  // format. Permissions are sorted with duplicates removed, entryPoint is fixed to index.js, and
  // readme and path are null. A change in any of this changes the fingerprint of every draft.
  const std::string manifest_part =
      R"({"id":"demo","name":"Plugin demo","version":"1.0.0","author":"A","description":"D","type":"tool",)"
      R"("entryPoint":"index.js","scheme":null,"readme":null,"icon":null,"iconUrl":null,"path":null,)"
      R"("showInToolsMenu":null,"shortcuts":null,"pluginUiVersion":null,"preferredLocation":null,)"
      R"("configSchema":null,"permissions":["app.navigate","ui.dialog"],"minAppVersion":null,"platforms":null,)"
      R"("capabilities":{"readonly":true,"no_stream":null,"preferredViewMode":null}})";
  EXPECT_EQ(inspected->fingerprint,
            sha256_hex(length_prefixed(manifest_part) + length_prefixed("code") + length_prefixed("")));
  // Entry point, readme and path of the manifest do not count; order of permissions neither.
  plugins::PluginManifest other = manifest;
  other.entry_point = "other.js";
  other.readme.reset();
  // The list is already sorted and free of duplicates, so it matches what the first manifest is
  // reduced to.
  other.permissions = {"app.navigate", "ui.dialog"};
  EXPECT_EQ(plugins::inspect_plugin_draft(plugins_, other, "code", "")->fingerprint, inspected->fingerprint);
  // One blank as the readme is enough: the last part then has length 1 instead of 0.
  EXPECT_NE(plugins::inspect_plugin_draft(plugins_, other, "code", " ")->fingerprint, inspected->fingerprint);
}

}  // namespace
}  // namespace tx::plugin_test
