// The built-in plugin-author skill: its files as built, the version rule,
// and detection and installation below a home folder of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "json/json.h"
#include "plugin_test_support.h"
#include "plugins/plugin_author_skill.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;

// Checks the built-in skill at three levels: the bytes of its files, the comparison that decides
// whether an update is offered, and detection and installation on disk. The first two need no
// folders. The rest run in a fixture that points HOME and PATH at temporary folders, because the
// install and detect calls take no home argument, while the lower-level calls are handed the same
// folder directly. What lands on disk is then compared with the built-in files and with version
// 1.3.0.
TEST(PluginAuthorSkillFiles, FourteenAsciiFilesWithCrlfEnds) {
  const auto files = plugins::plugin_author_skill_files();
  ASSERT_EQ(files.size(), 14u);
  EXPECT_EQ(files[0].relative_path, "skill.json");
  EXPECT_EQ(files[1].relative_path, "SKILL.md");
  for (const plugins::PluginAuthorSkillFile& file : files) {
    const std::string_view text = file.contents;
    ASSERT_GE(text.size(), 2u) << file.relative_path;
    EXPECT_TRUE(text.ends_with("\r\n")) << file.relative_path;
    EXPECT_FALSE(text.starts_with("\xEF\xBB\xBF")) << file.relative_path;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Where char is signed, a byte such as 0xEF would compare as negative and slip under 0x80,
      // so it is made unsigned first.
      const auto byte = static_cast<unsigned char>(text[i]);
      ASSERT_LT(byte, 0x80) << file.relative_path << " at " << i;
      // This check and the next together demand strict pairs: an LF must follow a CR and a CR must
      // precede an LF, so "\r\r\n" fails at its first CR. The index tests keep the neighbour
      // lookup inside the text.
      if (byte == '\n') {
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << file.relative_path << " bare LF at " << i;
      }
      if (byte == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << file.relative_path << " bare CR at " << i;
      }
    }
  }
  // skill.json: two-space indentation, one key a line, in this order.
  EXPECT_EQ(files[0].contents,
            "{\r\n  \"schemaVersion\": 1,\r\n  \"id\": \"tarvex-plugin-author\",\r\n  \"name\": \"Tarvex Plugin Author\",\r\n"
            "  \"version\": \"1.3.0\",\r\n  \"skillFormat\": \"codex-skill\",\r\n  \"minimumTarvexVersion\": \"0.9.1\"\r\n}\r\n");
  EXPECT_TRUE(files[1].contents.starts_with("---\r\nname: tarvex-plugin-author\r\ndescription: "));
  for (const char* section : {"## Operating Rule", "## Workflow", "## Core Constraints", "## Output Standards"})
    EXPECT_NE(files[1].contents.find(section), std::string_view::npos) << section;
}

TEST(PluginAuthorSkillVersions, UpdateRule) {
  // An installed version that does not fit the expected form asks for an update: "1.3" is not read
  // as 1.3.0, and "1..3" and "1.3.0-beta" fare the same. 4294967296 is 2^32, one more than 32
  // unsigned bits hold, and asks for an update although it is larger than 1. With nothing
  // installed there is nothing to update.
  const struct {
    bool installed;
    std::optional<std::string> version;
    bool update;
  } cases[] = {
      {true, "v1.2.9", true},  {true, "1.3", true},      {true, "1.2", true},       {true, "1.3.0", false},
      {true, "+1.3.0", false}, {true, "2.0.0", false},   {true, "1.3.0.0", false},  {true, "1.3.0-beta", true},
      {true, "1..3", true},    {true, "1.3.", true},     {true, std::nullopt, true}, {false, std::nullopt, false},
      {true, "vv1.3.0", false}, {true, " 1.3.0 ", false}, {true, "4294967296.0.0", true},
  };
  for (const auto& test_case : cases)
    EXPECT_EQ(plugins::skill_update_available(test_case.installed, test_case.version, "1.3.0"), test_case.update)
        << test_case.version.value_or("(none)");
}

class SkillHome : public ::testing::Test {
 protected:
  const plugins::AgentSkillDefinition& codex = plugins::kAgentSkillDefinitions[0];
  const plugins::AgentSkillDefinition& claude = plugins::kAgentSkillDefinitions[1];
  // Both folders must be declared before the overrides, whose initializers read their paths;
  // members are built in this order and destroyed in reverse.
  test::TempDir home_;
  test::TempDir bin_;
  test::EnvironmentOverride home_variable_{"HOME", home_.path().string()};
  // Replacing PATH rather than extending it keeps agents installed on the test machine from being
  // detected.
  test::EnvironmentOverride path_variable_{"PATH", bin_.path().string()};
};

TEST_F(SkillHome, DetectionRules) {
  EXPECT_FALSE(plugins::is_agent_detected(home_.path(), codex));
  fs::create_directories(bin_.path() / "codex.exe");  // a folder does not count
  EXPECT_FALSE(plugins::is_agent_detected(home_.path(), codex));
  write_file(bin_.path() / "codex.cmd", "");
  EXPECT_TRUE(plugins::is_agent_detected(home_.path(), codex));
  // The second way to be detected: a settings folder in the home is enough, with no claude program
  // on PATH.
  fs::create_directories(home_.path() / ".claude");
  EXPECT_TRUE(plugins::is_agent_detected(home_.path(), claude));
  EXPECT_FALSE(plugins::is_agent_detected(home_.path(), plugins::kAgentSkillDefinitions[2]));
  {
    // Lives for this block alone. The calls above were handed the home folder and never had to
    // resolve it.
    const test::EnvironmentOverride empty_home("HOME", "");
    EXPECT_EQ(plugins::detect_plugin_author_skill_targets().error().text(), "Could not resolve the user home directory");
  }
}

TEST_F(SkillHome, InstalledVersionRead) {
  const fs::path path = plugins::skill_install_path(home_.path(), codex);
  // SKILL.md alone decides whether the skill counts as installed; skill.json merely supplies the
  // version. That version is dropped when the id is missing or the text is blank, but an id of
  // another name is accepted. " 1.2.0" is reported with its space, yet still compares as older
  // than 1.3.0.
  const struct {
    std::optional<std::string> skill_md;
    std::optional<std::string> skill_json;
    bool installed;
    std::optional<std::string> version;
    bool update;
  } cases[] = {
      {"x", std::nullopt, true, std::nullopt, true},
      {"x", "not json", true, std::nullopt, true},
      {std::nullopt, R"({"id":"tarvex-plugin-author","version":"1.0.0"})", false, std::nullopt, false},
      {"x", R"({"id":"tarvex-plugin-author","version":"   "})", true, std::nullopt, true},
      {"x", R"({"version":"1.0.0"})", true, std::nullopt, true},
      {"x", R"({"id":"other","version":"1.3.0","extra":[1]})", true, "1.3.0", false},
      {"x", R"({"id":"t","version":" 1.2.0"})", true, " 1.2.0", true},
  };
  for (const auto& test_case : cases) {
    // Starts each row from an empty folder, or a SKILL.md from the row before would make the third
    // row look installed.
    fs::remove_all(path);
    fs::create_directories(path);
    if (test_case.skill_md) write_file(path / "SKILL.md", *test_case.skill_md);
    if (test_case.skill_json) write_file(path / "skill.json", *test_case.skill_json);
    const plugins::AgentSkillTarget target = plugins::describe_skill_target(home_.path(), codex);
    EXPECT_EQ(target.installed, test_case.installed) << test_case.skill_json.value_or("-");
    EXPECT_EQ(target.installed_version, test_case.version) << test_case.skill_json.value_or("-");
    EXPECT_EQ(target.update_available, test_case.update) << test_case.skill_json.value_or("-");
    EXPECT_EQ(target.available_version, "1.3.0");
    EXPECT_EQ(target.install_path, path.string());
  }
}

TEST_F(SkillHome, InstallSelectorsAndReinstall) {
  // Must come before the first install, which creates the .codex folder by which "all" finds the
  // agent later.
  EXPECT_EQ(plugins::install_plugin_author_skill("all").error().text(), "No supported AI agents were detected.");
  // The selector is echoed as typed, so the first of the two spaces belongs to the message and the
  // second to the input.
  EXPECT_EQ(plugins::install_plugin_author_skill(" Codex-CLI ").error().text(), "Unknown AI agent:  Codex-CLI ");
  // Naming an agent installs for it even though it was not detected; case and surrounding spaces
  // are ignored.
  auto installed = plugins::install_plugin_author_skill("  CODEX ");
  ASSERT_TRUE(installed) << installed.error().text();
  ASSERT_EQ(installed->size(), 1u);
  const fs::path path = home_.path() / ".codex" / "skills" / "tarvex-plugin-author";
  EXPECT_EQ(installed->front(), (plugins::AgentSkillInstallResult{"codex", "Codex", true, path.string()}));
  EXPECT_EQ(tree_of(path).size(), 14u);
  EXPECT_EQ(read_file(path / "references" / "plugin-contract.md"),
            std::string(plugins::plugin_author_skill_files()[12].contents));

  // Reinstalling drops what the user put there; "all" now finds codex by its folder.
  write_file(path / "mine.txt", "user file");
  auto again = plugins::install_plugin_author_skill("all");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_FALSE(fs::exists(path / "mine.txt"));
  // Lists the three agents whether or not they are detected, in the order of the definitions.
  const auto targets = plugins::detect_plugin_author_skill_targets().value();
  ASSERT_EQ(targets.size(), 3u);
  EXPECT_EQ(targets[0].id, "codex");
  EXPECT_TRUE(targets[0].detected && targets[0].installed && !targets[0].update_available);
  EXPECT_EQ(targets[0].installed_version, "1.3.0");
  EXPECT_EQ(targets[1].id, "claude");
  EXPECT_EQ(targets[2].id, "gemini");
}

TEST_F(SkillHome, ALinkedInstallPathLosesOnlyTheLink) {
  test::TempDir elsewhere;
  write_file(elsewhere.path() / "keep.txt", "kept");
  const fs::path path = plugins::skill_install_path(home_.path(), claude);
  fs::create_directories(path.parent_path());
  fs::create_symlink(elsewhere.path(), path);
  ASSERT_TRUE(plugins::install_plugin_author_skill("claude"));
  // symlink_status does not follow links, so this proves a real folder now stands there; a plain
  // is_directory would also accept the old link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
  EXPECT_EQ(read_file(elsewhere.path() / "keep.txt"), "kept");
  EXPECT_EQ(tree_of(elsewhere.path()).size(), 1u);
}

TEST_F(SkillHome, AFileAtTheInstallParentFailsWithTheSystemText) {
  // A regular file stands where the folder for skills is needed, so creating the install path
  // below it fails with ENOTDIR, error 20 on Linux.
  write_file(home_.path() / ".gemini" / "skills", "a file");
  const auto failed = plugins::install_plugin_author_skill("gemini");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace tx::plugin_test
