// The skill's Node.js validator, as installed from the built-in files, and
// the host's own checks give the same verdict on the same fixtures.
#include <gtest/gtest.h>

#include <functional>

#include "official_fixture.h"
#include "plugins/official_release.h"
#include "plugins/plugin_author_skill.h"
#include "plugins/plugin_packing.h"
#include "plugins/plugin_validation.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;
using plugins::PackageFileSet;

// Runs the installed Node.js validator and the host's C++ checks over the same plugin folders and
// archives and compares their verdicts. `SetUp()` installs the skill into a temporary home, and
// `node()` starts the script from there and returns its exit code with its first output line. The
// folder tests write a fixture, ask the host, ask the script and expect exit code 0 where the host
// accepts and 1 where it refuses. A rule changed on one side therefore has to be changed on the
// other.
class ValidatorAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing Node.js fails the tests instead of skipping them, so the comparison cannot
    // silently stop running.
    ASSERT_TRUE(fs::exists("/usr/bin/node")) << "nodejs is missing: scripts/setup installs it";
    // `skill()` looks up the same definition; if the two differed, the script would not be where
    // `node()` expects it.
    ASSERT_TRUE(plugins::install_skill_for_agent(home_.path(), plugins::kAgentSkillDefinitions[0]));
  }
  // Exit code and the first line of the validator's output.
  std::pair<int, std::string> node(const std::vector<std::string>& args) {
    // The script's path has to come first, since node takes the arguments after it as the script's
    // own.
    std::vector<std::string> all{(skill() / "scripts" / "validate-plugin.mjs").string()};
    all.insert(all.end(), args.begin(), args.end());
    const auto result = test::run_process("/usr/bin/node", all, "");
    // Without a line break `find` gives `npos`, and `substr` then returns the whole output.
    return {result.exit_code, result.out.substr(0, result.out.find('\n'))};
  }
  fs::path skill() const { return plugins::skill_install_path(home_.path(), plugins::kAgentSkillDefinitions[0]); }

  // The installed skill and the fixtures have separate directories, so clearing a fixture folder
  // cannot touch the script.
  test::TempDir home_;
  test::TempDir work_;
};

TEST_F(ValidatorAgreement, Usage) {
  // Exit code 2 means wrong usage and is kept apart from 1, an invalid plugin. A wrong call
  // therefore cannot pass for a refusal in the tests below.
  EXPECT_EQ(node({}).first, 2);
  // `--archive` is refused here without `--official-release`; the archive test below passes both.
  EXPECT_EQ(node({"--archive", "x.txx"}).first, 2);
  EXPECT_EQ(node({"a", "b"}).first, 2);
}

TEST_F(ValidatorAgreement, OfficialRuleFixtures) {
  // The table holds no expected verdicts, because the host's answer is the measure. A label says
  // what was changed, and a new case needs just a change to the valid file set.
  const std::vector<std::pair<std::string, std::function<void(PackageFileSet&)>>> cases = {
      {"valid", [](PackageFileSet&) {}},
      {"eight screenshots", [](PackageFileSet& f) { f = official_files("sample-tool", 8); }},
      {"no README", [](PackageFileSet& f) { f.erase("README.md"); }},
      {"bad manifest", [](PackageFileSet& f) { f["plugin.json"] = "{"; }},
      {"no platforms", [](PackageFileSet& f) { f["plugin.json"] = manifest_text("sample-tool", R"("readme":"README.md","minAppVersion":"0.9.0","permissions":[])"); }},
      {"permissions absent", [](PackageFileSet& f) { f["plugin.json"] = official_manifest("sample-tool", ""); }},
      {"permission twice", [](PackageFileSet& f) { f["plugin.json"] = official_manifest("sample-tool", R"("permissions":["ui.dialog","ui.dialog"])"); }},
      {"inferred", [](PackageFileSet& f) { f["index.js"] = "provider.getCommands = () => [];"; }},
      {"inferred network", [](PackageFileSet& f) { f["index.js"] = "await fetch(url);"; }},
      {"declared network", [](PackageFileSet& f) {
         // Same code as the case before, now with its permission declared, so the pair covers both
         // the inferred and the declared way.
         f["index.js"] = "await fetch(url);";
         f["plugin.json"] = official_manifest("sample-tool", R"("permissions":["network.http"])");
       }},
      {"fetch undeclared", [](PackageFileSet& f) { f["index.js"] = "API.appAPI.networkFetch(u)"; }},
      {"code not UTF-8", [](PackageFileSet& f) { f["index.js"] = "\xFF"; }},
      {"catalog key case", [](PackageFileSet& f) { f["catalog.json"].insert(1, R"("Category":"x",)"); }},
      {"nine screenshots", [](PackageFileSet& f) { f = official_files("sample-tool", 8); f["catalog.json"] = catalog_json(9); }},
      {"gap", [](PackageFileSet& f) {
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         // The catalog starts without screenshots, and its last "[]" is replaced by a list whose
         // single entry has number 2, so number 1 is missing. `replace` throws if the text holds
         // no "[]".
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(2) + "]");
       }},
      {"offset time", [](PackageFileSet& f) {
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         // The offset "+00:00" names the same instant as "Z", so this case is about the written
         // form of the time and not its value.
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(1, "2024-05-01T12:00:00+00:00") + "]");
       }},
      {"February 30", [](PackageFileSet& f) {
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         // The form is right but the day does not exist, so a pattern check alone would not notice
         // it.
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(1, "2024-02-30T10:00:00Z") + "]");
       }},
      {"blank surface", [](PackageFileSet& f) {
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(1, "2024-05-01T12:00:00Z", "", " ") + "]");
       }},
      {"LICENSE", [](PackageFileSet& f) { f["LICENSE"] = "MIT"; }},
      {"icon 512x511", [](PackageFileSet& f) { f["media/icon.png"] = make_png(512, 511); }},
      {"animated", [](PackageFileSet& f) { f["media/screenshots/01.png"] = make_png(8, 8, png_chunk("acTL", std::string(8, '\0'))); }},
      {"after IEND", [](PackageFileSet& f) { f["media/screenshots/01.png"] += "x"; }},
      {"8192x3907", [](PackageFileSet& f) { f["media/screenshots/01.png"] = make_png(8192, 3907); }},
      {"stale package", [](PackageFileSet& f) { f["old.txx"] = "x"; }},
      {"development notes", [](PackageFileSet& f) { f["dev/SPEC.md"] = "x"; }},
  };
  for (const auto& [label, change] : cases) {
    // Every case begins with a new valid set, so its change is the sole difference.
    PackageFileSet files = official_files();
    change(files);
    const fs::path folder = work_.path() / "sample-tool";
    // Without this, files added by an earlier case, such as "LICENSE" or "old.txx", would still be
    // in the folder and change later verdicts.
    fs::remove_all(folder);
    write_file_set(folder, files);
    const auto host = plugins::collect_package_files(folder, true);
    const auto [code, line] = node({"--official-release", folder.string()});
    // A usage error or a crash of the script fails here too, since just 0 and 1 can match.
    EXPECT_EQ(code, host ? 0 : 1) << label << ": " << line;
    if (!host) {
      // The script puts "invalid: " before the message, so the host's text is compared with that
      // prefix added.
      const std::string text = host.error().text();
      // The JSON readers word their messages their own way; the rules' own
      // texts are the same.
      if (text.find(" at line ") == std::string::npos) EXPECT_EQ(line, "invalid: " + text) << label;
    }
  }
}

TEST_F(ValidatorAgreement, WrittenArchives) {
  const fs::path plugins_folder = work_.path() / "plugins";
  write_file_set(plugins_folder / "sample-tool", official_files("sample-tool", 3));
  // The archive is written by the host's own packer, so this also shows that what the host packs
  // is accepted by the script.
  const auto packed = plugins::pack_plugin(plugins_folder, "main", "sample-tool", true);
  ASSERT_TRUE(packed) << packed.error().text();
  EXPECT_EQ(node({"--official-release", "--archive", *packed}), (std::pair<int, std::string>{0, "valid"}));

  std::string with_comment = read_file(*packed);
  // A ZIP without a comment ends with a two-byte comment length, low byte first. Setting the low
  // byte to 3 and appending "abc" gives a well-formed archive comment of three bytes, so both
  // sides must refuse the comment itself and not a damaged file.
  with_comment[with_comment.size() - 2] = 3;
  with_comment += "abc";
  write_file(work_.path() / "comment.txx", with_comment);
  EXPECT_FALSE(plugins::verify_official_archive(work_.path() / "comment.txx"));
  // The text is compared as well as the exit code, so a refusal for some other reason would not
  // pass.
  EXPECT_EQ(node({"--official-release", "--archive", (work_.path() / "comment.txx").string()}),
            (std::pair<int, std::string>{1, "invalid: Official ZIP directory/comment/ZIP64 is invalid"}));
}

TEST_F(ValidatorAgreement, PlainPluginFolders) {
  // These folders are checked without `--official-release`, so the plain rules apply. "bad
  // version" builds the same manifest text twice, once to find "1.0.0" and once to replace it;
  // both calls give equal text, so the position fits.
  const struct {
    std::string label;
    std::string manifest;
    std::string code;
  } cases[] = {
      {"valid", manifest_text("demo"), "self.provider = {};"},
      {"inferred permission is fine", manifest_text("demo"), "provider.getCommands = () => [];"},
      {"declared too few", manifest_text("demo", R"("permissions":["ui.dialog"])"), "provider.getCommands = () => [];"},
      {"unknown permission", manifest_text("demo", R"("permissions":["disk.format"])"), ""},
      {"network inferred", manifest_text("demo"), "await fetch(url);"},
      {"fetch must be declared", manifest_text("demo"), "API.appAPI.networkFetch(url)"},
      {"fetch declared", manifest_text("demo", R"("permissions":["network.fetch"])"), "API.appAPI.networkFetch(url)"},
      {"vault under other permissions", manifest_text("demo", R"("permissions":["ui.dialog"])"),
       "API.appAPI.secureVault.load('k')"},
      {"clipboard read undeclared", manifest_text("demo", R"("permissions":["clipboard.write"])"),
       "API.appAPI.readClipboardText()"},
      {"bad version", manifest_text("demo").replace(manifest_text("demo").find("1.0.0"), 5, "1.0"), ""},
      {"bad id", manifest_text("a b"), ""},
      {"not JSON", "{", ""},
  };
  for (const auto& test_case : cases) {
    const fs::path folder = work_.path() / "plain";
    // The folder is used again for each case and is cleared so that nothing is carried over.
    fs::remove_all(folder);
    write_file(folder / "plugin.json", test_case.manifest);
    write_file(folder / "index.js", test_case.code);
    auto manifest = plugins::load_plugin_manifest(folder);
    bool host_valid = manifest.has_value();
    // The host's verdict joins four steps: loading, the id, the plugin's own version and the
    // manifest with its code. The first failure settles it, and the manifest is not touched if
    // loading failed.
    if (host_valid) host_valid = plugins::validate_plugin_id(manifest->id).has_value() &&
                                 plugins::parse_semantic_version(manifest->version).has_value() &&
                                 plugins::validate_plugin_manifest(*manifest, test_case.code).has_value();
    // Just the exit codes are compared here, so the two sides may word a refusal differently.
    EXPECT_EQ(node({folder.string()}).first, host_valid ? 0 : 1) << test_case.label;
  }
}

}  // namespace
}  // namespace tx::plugin_test
