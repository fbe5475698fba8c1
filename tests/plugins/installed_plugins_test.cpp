// The scan of installed plugins and the uninstall, on plugin folders made by
// hand.
#include <gtest/gtest.h>

#include "plugins/installed_plugins.h"
#include "plugin_test_support.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;

// Builds plugin folders by hand and checks which ones scan_local_plugins lists, what it reports
// about the rest, and what uninstall_plugin removes. The fixture's plugin() writes a manifest and,
// if code is given, an index.js; scan() returns the sorted ids together with what was written to
// standard error. Nothing creates the plugins folder up front, and the first test depends on that.
class InstalledPlugins : public ::testing::Test {
 protected:
  void plugin(const std::string& folder, const std::string& manifest, const std::string& code = "") {
    write_file(plugins_ / folder / "plugin.json", manifest);
    if (!code.empty()) write_file(plugins_ / folder / "index.js", code);
  }
  // The listed ids, and what the scan wrote to standard error.
  std::pair<std::vector<std::string>, std::string> scan() {
    ::testing::internal::CaptureStderr();
    // Only the scan runs while standard error is captured, so the text holds nothing from the rest
    // of the test.
    const auto listed = plugins::scan_local_plugins(plugins_);
    std::string errors = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> ids;
    for (const auto& manifest : listed.value()) ids.push_back(manifest.id);
    // Folders are read in no fixed order, so the ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    return {ids, errors};
  }
  test::TempDir dir_;
  fs::path plugins_ = dir_.path() / "plugins";
};

TEST_F(InstalledPlugins, NoFolderListsNothingAndCreatesNothing) {
  EXPECT_TRUE(plugins::scan_local_plugins(plugins_)->empty());
  // Removing a plugin that is not there succeeds, even when the plugins folder itself is missing.
  EXPECT_TRUE(plugins::uninstall_plugin(plugins_, "demo"));
  EXPECT_FALSE(fs::exists(plugins_));
}

TEST_F(InstalledPlugins, ListsValidPluginsAndNamesTheOnesLeftOut) {
  // This manifest declares no permissions although its code calls fetch, and the scan fills in
  // network.http. The plugin "needs" below runs the same code but declares a list without that
  // permission, and is refused.
  plugin("good", manifest_text("good", R"("readme":"declared")"), "fetch(u)");
  write_file(plugins_ / "good" / "README.md", "file");
  // Folder and id differ only in case, which is enough to leave the plugin out.
  plugin("Foo", manifest_text("foo"));
  plugin("escape", manifest_text("escape", "", "../index.js"));
  plugin("module", manifest_text("module", "", "main.mjs"));
  write_file(plugins_ / "module" / "main.mjs", "getCommands");
  plugin("needs", manifest_text("needs", R"("permissions":["ui.dialog"])"), "fetch(u)");
  plugin("nocode", manifest_text("nocode"));
  plugin("packed", manifest_text("packed"));
  plugin(".transactions", manifest_text("transactions"));
  // A manifest lying directly in the plugins folder is not a plugin: each one needs a folder of
  // its own.
  write_file(plugins_ / "stray.json", manifest_text("stray"));
  plugin("broken", "{");

  const auto [ids, errors] = scan();
  EXPECT_EQ(ids, (std::vector<std::string>{"good", "module", "nocode"}));
  const auto manifest_of = [&](const char* folder) { return (plugins_ / folder / "plugin.json").string(); };
  for (const std::string& line :
       {fmt::format("Skipping plugin whose manifest id does not match its folder: {}\n", manifest_of("Foo")),
        fmt::format("Skipping plugin with invalid entry point: {}\n", manifest_of("escape")),
        fmt::format("Skipping invalid plugin manifest at {}: Plugin manifest is missing required permission: "
                    "network.http\n",
                    manifest_of("needs"))})
    EXPECT_NE(errors.find(line), std::string::npos) << line << errors;

  const auto listed = plugins::scan_local_plugins(plugins_).value();
  for (const auto& manifest : listed) {
    EXPECT_EQ(manifest.path, (plugins_ / manifest.id).string());
    if (manifest.id == "good") {
      // For a script entry the field holds the code itself, no longer the file name index.js.
      EXPECT_EQ(manifest.entry_point, "fetch(u)");
      // The readme declared in the manifest wins over the README.md beside it.
      EXPECT_EQ(manifest.readme, "declared");
      EXPECT_EQ(manifest.permissions, std::vector<std::string>{"network.http"});
    }
    if (manifest.id == "module") {  // neither read nor checked; its text is the code checked
      EXPECT_EQ(manifest.entry_point, "main.mjs");
      EXPECT_TRUE(manifest.permissions.empty());
    }
    // With no index.js to read, the plugin is still listed and keeps the entry's file name.
    if (manifest.id == "nocode") EXPECT_EQ(manifest.entry_point, "index.js");
  }
  EXPECT_EQ(plugins::scan_local_plugins(plugins_).value(), listed);
}

TEST_F(InstalledPlugins, UninstallRemovesOneFolderAndNeverFollowsALink) {
  plugin("demo", manifest_text("demo"), "x");
  const fs::path outside = dir_.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  // One link stands in the place of a plugin and one lies inside a real plugin; both lead to a
  // folder that must survive.
  fs::create_directory_symlink(outside, plugins_ / "linked");
  fs::create_directory_symlink(outside, plugins_ / "demo" / "inner-link");
  // Names that could lead out of the plugins folder, or mean the folder itself, are refused with
  // an error.
  for (std::string_view bad : {"..", "a\\b", ""}) EXPECT_FALSE(plugins::uninstall_plugin(plugins_, bad)) << bad;
  ASSERT_TRUE(plugins::uninstall_plugin(plugins_, "demo"));
  ASSERT_TRUE(plugins::uninstall_plugin(plugins_, "linked"));
  EXPECT_FALSE(fs::exists(plugins_ / "demo"));
  // is_symlink looks at the link itself, where exists would follow it to the outside folder.
  EXPECT_FALSE(fs::is_symlink(plugins_ / "linked"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(plugins::uninstall_plugin(plugins_, "none"));
}

TEST(PluginsFolder, LivesInTheLocalDataFolder) {
  test::TempDir data;
  // Must be in place before plugins_folder() is called, which takes the data folder from this
  // variable.
  test::EnvironmentOverride home("XDG_DATA_HOME", data.path().string());
  EXPECT_EQ(plugins::plugins_folder().value(), data.path() / "tarvex" / "plugins");
}

}  // namespace
}  // namespace tx::plugin_test
