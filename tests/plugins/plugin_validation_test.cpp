// The manifest checks and the permission check, as tables of cases with the
// exact texts the interface receives.
#include <gtest/gtest.h>

#include "plugins/plugin_validation.h"
#include "plugin_test_support.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

using plugins::PluginManifest;

// Runs the plugin checks over tables of inputs and compares the verdict with the exact message
// text. The results are turned into plain strings, "ok" or the error, so one column can hold both
// outcomes. The manifest tests start from `tool_manifest()`, a valid manifest, and change what the
// case is about. The install target tests need plugins on disk, so they write manifests into a
// temporary plugins folder first and then ask whether an install would be fresh, an update or
// refused.
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().text(); }

// A manifest that passes validation as it stands, so a refusal in a case comes from the field that
// the case changed.
PluginManifest tool_manifest(std::string id = "demo") {
  PluginManifest manifest;
  manifest.id = std::move(id);
  manifest.name = "Demo";
  manifest.type = "tool";
  manifest.entry_point = "index.js";
  manifest.capabilities.readonly = true;
  return manifest;
}

// This text answers ids refused as a whole, such as "..", or one of 129 characters. The next one
// answers a wrong character or a wrong first character.
constexpr std::string_view kIdShape = "Plugin id must be a stable single path segment";
constexpr std::string_view kIdCharacters =
    "Plugin id may only contain ASCII letters, numbers, '.', '-', and '_' and must start with a letter or number";

TEST(PluginValidation, PluginIds) {
  // The length limit lies between 128 and 129. ".." gets the shape text but ".hidden" the
  // character text, so the whole-id rules are tested before the characters.
  const std::pair<std::string, std::string_view> cases[] = {
      {"a", "ok"}, {"Demo.plugin_1-x", "ok"}, {std::string(128, 'a'), "ok"},
      {"", kIdShape}, {".", kIdShape}, {"..", kIdShape}, {std::string(129, 'a'), kIdShape},
      {"-a", kIdCharacters}, {".hidden", kIdCharacters}, {"a/b", kIdCharacters}, {"a\\b", kIdCharacters},
      {"a b", kIdCharacters}, {"caf\xc3\xa9", kIdCharacters},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(outcome(plugins::validate_plugin_id(id)), expected) << id;
}

TEST(PluginValidation, SchemesNormalizeOrFail) {
  struct Case {
    std::optional<std::string> scheme;
    std::string type;
    std::string expected;  // the normalized scheme, "none", or the error
  };
  // Outer spaces are trimmed and letters lowered, as " My-Scheme " becomes "my-scheme". A blank
  // scheme counts as none, which a tool may have and a filesystem plugin may not. The longest
  // accepted scheme has 64 characters.
  const Case cases[] = {
      {" My-Scheme ", "tool", "my-scheme"},
      {"FILE", "tool", "file"},
      {std::string(64, 'a'), "tool", std::string(64, 'a')},
      {std::nullopt, "tool", "none"},
      {"  ", "tool", "none"},
      {std::nullopt, "filesystem", "Filesystem plugins must declare a scheme"},
      {"", "filesystem", "Filesystem plugins must declare a scheme"},
      {"\xe2\x80\x83", "filesystem", "Filesystem plugins must declare a scheme"},
      {"1abc", "tool", "Plugin scheme is invalid"},
      {"a b", "tool", "Plugin scheme is invalid"},
      {std::string(65, 'a'), "tool", "Plugin scheme is invalid"},
  };
  for (const Case& c : cases) {
    const auto result = plugins::normalize_plugin_scheme(c.scheme, c.type);
    // There are two layers to open: the result may be an error, and a good result may still hold
    // no scheme.
    const std::string got = !result ? result.error().text() : result->value_or("none");
    EXPECT_EQ(got, c.expected) << c.scheme.value_or("(none)");
  }
}

TEST(PluginValidation, EntryPointsMustBeContainedRelativePaths) {
  // A "." segment or a doubled slash is accepted inside the path, though a leading "./" is refused
  // below.
  for (std::string_view good : {"index.js", "src/main.js", "a/./b.js", "a//b.js"})
    EXPECT_TRUE(plugins::validate_entry_point(good)) << good;
  // ".." is refused even where the path would stay inside the package, as in "a/../b.js".
  // Backslashes and drive prefixes are refused on this platform too.
  for (std::string_view bad :
       {"./index.js", "../x.js", "a/../b.js", "/index.js", "C:index.js", "C:/index.js", "src\\main.js", "  ", ""}) {
    const auto result = plugins::validate_entry_point(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text(), "Plugin entry point must be a contained relative package path");
  }
}

TEST(PluginValidation, VersionGrammar) {
  EXPECT_EQ(plugins::parse_semantic_version("0.9.60").value(), (plugins::SemanticVersion{0, 9, 60}));
  // This is the largest 64-bit value; one more, in the list below, overflows and is refused
  // instead of wrapping round.
  EXPECT_EQ(plugins::parse_semantic_version("18446744073709551615.0.0").value().major, UINT64_MAX);
  EXPECT_TRUE(plugins::parse_semantic_version("10.0.0"));
  // Exactly three plain decimal numbers are accepted: no sign, leading zero, suffix, outer space
  // or fourth part.
  for (std::string_view bad : {"1.0", "1.02.3", "01.2.3", "+1.2.3", "1.2.3-beta", "1.2.3.", " 1.2.3", "1..3",
                               "18446744073709551616.0.0", "1.2.3.4"}) {
    const auto result = plugins::parse_semantic_version(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().text(), "Invalid release version");
  }
}

TEST(PluginValidation, ManifestStepsInOrder) {
  struct Case {
    std::function<void(PluginManifest&)> change;
    std::string expected;
  };
  // A minimum version of "99.0.0" passes because its form is checked here and not compared with
  // the running app. Platform names are case-sensitive, and a repeated name is allowed.
  const Case cases[] = {
      {[](PluginManifest&) {}, "ok"},
      {[](PluginManifest& m) { m.id = ".."; }, std::string(kIdShape)},
      {[](PluginManifest& m) { m.min_app_version = "1.2"; }, "Invalid release version"},
      {[](PluginManifest& m) { m.min_app_version = "99.0.0"; }, "ok"},
      {[](PluginManifest& m) { m.platforms = std::vector<std::string>{}; }, "Invalid plugin platforms"},
      {[](PluginManifest& m) { m.platforms = std::vector<std::string>{"Windows"}; }, "Invalid plugin platforms"},
      {[](PluginManifest& m) { m.platforms = std::vector<std::string>(9, "linux"); }, "Invalid plugin platforms"},
      {[](PluginManifest& m) { m.platforms = std::vector<std::string>{"windows", "windows"}; }, "ok"},
      {[](PluginManifest& m) { m.name = " \t"; }, "Plugin name is required"},
      {[](PluginManifest& m) { m.type = "filesystem"; }, "Filesystem plugins must declare a scheme"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh manifest for each case keeps one change from reaching the next.
    PluginManifest manifest = tool_manifest();
    cases[i].change(manifest);
    EXPECT_EQ(outcome(plugins::validate_plugin_manifest(manifest, "")), cases[i].expected) << "case " << i;
  }
}

// The check also rewrites the list. With nothing declared, most needs found in the type or code
// are filled in; once something is declared, a missing one is refused. Reading the clipboard must
// be declared in either case. A success leaves the list sorted without repeats, a refusal leaves
// it as declared.
TEST(PluginPermissions, RequiredFromTypeCapabilitiesAndCode) {
  struct Case {
    std::string type;
    bool readonly;
    std::string code;
    std::vector<std::string> declared;
    std::string expected;                   // "ok" or the refusal
    std::vector<std::string> permissions;  // after the check
  };
  using V = std::vector<std::string>;
  // The code is searched as plain text, so a name inside a comment counts and "refetch(" counts as
  // "fetch(". Declared names must match exactly: neither case nor outer spaces are forgiven.
  const Case cases[] = {
      {"tool", true, "", {}, "ok", {}},
      {"tool", true, "", {"ui.dialog", "app.navigate"}, "ok", {"app.navigate", "ui.dialog"}},
      {"filesystem", true, "", {}, "ok", {"filesystem.read"}},
      {"filesystem", false, "", {"filesystem.read"},
       "Plugin manifest is missing required permission: filesystem.write", {"filesystem.read"}},
      {"tool", true, "await fetch(url)", {}, "ok", {"network.http"}},
      {"tool", true, "await fetch(url)", {"ui.dialog"}, "Plugin manifest is missing required permission: network.http",
       {"ui.dialog"}},
      {"tool", true, "API.appAPI.readClipboardText()", {},
       "Plugin manifest must explicitly declare required permission: clipboard.read", {}},
      {"tool", true, "API.appAPI.updateConfig(x); API.appAPI.readClipboardText()", {},
       "Plugin manifest must explicitly declare required permission: clipboard.read", {}},
      {"tool", true, "API.appAPI.networkFetch(u)", {"network.fetch"}, "ok", {"network.fetch"}},
      {"tool", true, "", {"ui.dialog", "app.navigate", "ui.dialog"}, "ok", {"app.navigate", "ui.dialog"}},
      {"tool", true, "", {"Filesystem.read"}, "Unknown plugin permission: Filesystem.read", {"Filesystem.read"}},
      {"tool", true, "", {" ui.dialog"}, "Unknown plugin permission:  ui.dialog", {" ui.dialog"}},
      {"tool", true, "// remember getCommands", {}, "ok", {"commands.palette"}},
      {"tool", true, "executeItemAction", {}, "ok", {"files.execute"}},
      {"tool", true, "refetch(); getUIState()", {}, "ok", {"network.http", "ui.dashboard"}},
      {"tool", true, "", {"secure.vault"}, "ok", {"secure.vault"}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    PluginManifest manifest = tool_manifest();
    manifest.type = c.type;
    manifest.capabilities.readonly = c.readonly;
    manifest.permissions = c.declared;
    EXPECT_EQ(outcome(plugins::check_plugin_permissions(manifest, c.code)), c.expected) << "case " << i;
    // This must follow the check, which fills and sorts the list in place.
    EXPECT_EQ(manifest.permissions, V(c.permissions)) << "case " << i;
  }
}

class InstallTarget : public ::testing::Test {
 protected:
  // The folder name and the manifest are given separately, so a test can make them disagree.
  void install(const std::string& folder, const std::string& manifest) {
    write_file(plugins_ / folder / "plugin.json", manifest);
  }
  std::string check(PluginManifest manifest) {
    // A good result is a flag: true when the plugin is already installed, false when it is new.
    const auto result = plugins::check_install_target(plugins_, manifest);
    if (!result) return result.error().text();
    return *result ? "update" : "fresh";
  }
  PluginManifest with_scheme(std::string id, std::optional<std::string> scheme) {
    PluginManifest manifest = tool_manifest(std::move(id));
    manifest.scheme = std::move(scheme);
    return manifest;
  }
  test::TempDir dir_;
  std::filesystem::path plugins_ = dir_.path() / "plugins";
};

TEST_F(InstallTarget, SchemesAgainstBuiltInsAndInstalledPlugins) {
  EXPECT_EQ(check(with_scheme("a", std::nullopt)), "fresh");  // no plugins folder at all
  // The scheme is normalized before it is compared, so capitals or an outer space do not get past
  // the built-in names.
  EXPECT_EQ(check(with_scheme("a", "FILE")), "Plugin scheme conflicts with a built-in provider");
  EXPECT_EQ(check(with_scheme("a", " Tx-Catalog")), "Plugin scheme conflicts with a built-in provider");
  install("abc", manifest_text("abc", R"("scheme":"abc")"));
  install("other", manifest_text("other", R"("scheme":"Other")"));
  EXPECT_EQ(check(with_scheme("abc", "ABC ")), "update");
  // Leaving the scheme out of an update counts as a change, just like naming another one.
  EXPECT_EQ(check(with_scheme("abc", std::nullopt)), "Plugin updates cannot change the installed scheme");
  // The installed manifest says "Other", so the schemes of installed plugins are normalized for
  // the comparison as well.
  EXPECT_EQ(check(with_scheme("new", "other")), "Plugin scheme is already installed by other");
  // The folder "Wrong" and the id "wrong" differ just in case, and that is enough for a mismatch.
  install("Wrong", manifest_text("wrong"));
  EXPECT_EQ(check(with_scheme("Wrong", std::nullopt)), "Installed plugin identity does not match its directory");
}

TEST_F(InstallTarget, BrokenNeighboursFailOnlyManifestsWithASchemeAndAFolderWithoutManifestFails) {
  install("broken", "{not json");
  EXPECT_EQ(check(with_scheme("a", std::nullopt)), "fresh");
  // Column 2 is the "n" after the brace. A manifest with a scheme has to be compared with its
  // neighbours, so a broken neighbour matters here and not in the line above.
  EXPECT_TRUE(check(with_scheme("a", "s")).ends_with("at line 1 column 2")) << check(with_scheme("a", "s"));
  // A folder under the plugin's own id counts as an installed plugin, so its missing manifest is
  // an error and not a fresh install.
  std::filesystem::create_directories(plugins_ / "empty");
  EXPECT_EQ(check(with_scheme("empty", std::nullopt)), "No such file or directory (os error 2)");
}

TEST(PluginManifestFile, ReadsOnlyRegularFilesAndKeepsTheReadersText) {
  test::TempDir dir;
  write_file(dir.path() / "bom" / "plugin.json", "\xef\xbb\xbf" + manifest_text("a"));
  EXPECT_FALSE(plugins::load_plugin_manifest(dir.path() / "bom"));
  std::filesystem::create_directories(dir.path() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that simply
  // opened the path would hang here.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "plugin.json").c_str(), 0600), 0);
  EXPECT_FALSE(plugins::load_plugin_manifest(dir.path() / "fifo"));  // answered at once, no writer needed
  write_file(dir.path() / "dup" / "plugin.json", R"({"id":"a","id":"b"})");
  // Column 14 is the closing quote of the second "id" key: the duplicate is refused as soon as the
  // key is read, before its value.
  EXPECT_EQ(plugins::load_plugin_manifest(dir.path() / "dup").error().text(),
            "duplicate field `id` at line 1 column 14");
}

}  // namespace
}  // namespace tx::plugin_test
