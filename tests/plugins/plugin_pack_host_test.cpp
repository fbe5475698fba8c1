// Packing and the plugin-author skill through the headless host, as the
// settings and plugin manager pages call them.
#include <gtest/gtest.h>

#include "json/json.h"
#include "main/host_calls.h"
#include "official_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Members initialise in declaration order, so data_ has to stay first: the environment override
// and plugins_ are both built from its path.
class PackHost : public ::testing::Test {
 protected:
  // Replies are keyed by the position of their call, so replies.at(i) answers calls[i]. Each tuple
  // holds the method, its arguments and the calling window. Every run gets a new config folder, so
  // two runs in one test share only what lies on disk under data_.
  std::map<int, Value> run(const std::vector<std::tuple<std::string, Value, std::string>>& calls) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < calls.size(); ++i)
      lines.push_back(test::host_call(static_cast<int>(i), std::get<0>(calls[i]), std::get<1>(calls[i]), std::get<2>(calls[i])));
    test::TempDir config;
    return test::run_host_calls_in(config.path(), lines);
  }
  // The error comes back as dumped JSON, with quotes and escapes if it is a string, so the tests
  // search it for a text instead of comparing it whole. An empty result means the reply has no
  // "err" key.
  static std::string error_of(const Value& reply) { return reply.contains("err") ? reply["err"].dump() : ""; }

  test::TempDir data_;
  test::EnvironmentOverride data_home_{"XDG_DATA_HOME", data_.path().string()};
  fs::path plugins_ = data_.path() / "tarvex" / "plugins";
};

TEST_F(PackHost, OrdinaryAndStoreExportsThenInspection) {
  write_file(plugins_ / "demo" / "plugin.json", manifest_text("demo"));
  write_file(plugins_ / "demo" / "index.js", "self.provider = {};");
  write_file_set(plugins_ / "sample-tool", official_files("sample-tool"));
  // demo lacks the files of a store package, so only sample-tool can pass with officialRelease
  // set. The null flag on "absent" still gets as far as the missing-folder refusal, which shows
  // that null is accepted as an argument.
  auto replies = run({
      {"pack_plugin", {{"id", "demo"}}, "main"},
      {"pack_plugin", {{"id", "sample-tool"}, {"officialRelease", true}}, "main"},
      {"pack_plugin", {{"id", "demo"}, {"officialRelease", true}}, "main"},
      {"pack_plugin", {{"id", "absent"}, {"officialRelease", nullptr}}, "main"},
      {"pack_plugin", {{"id", "demo"}, {"officialRelease", true}}, "viewer-1"},
  });
  // fs::canonical throws when the file does not exist, so this line also proves that the first
  // call wrote its package.
  const fs::path ordinary = fs::canonical(plugins_ / "packed" / "demo.txx");
  EXPECT_EQ(replies.at(0)["ok"], ordinary.string());
  EXPECT_EQ(replies.at(1)["ok"], fs::canonical(plugins_ / "packed" / "sample-tool-1.0.0-store.txx").string());
  EXPECT_NE(error_of(replies.at(2)).find("Official package requires README.md"), std::string::npos);
  EXPECT_NE(error_of(replies.at(3)).find("Plugin directory not found: " + (plugins_ / "absent").string()),
            std::string::npos);
  EXPECT_NE(error_of(replies.at(4)), "");  // the viewer is refused, by its permissions or by the window check

  // A second run reads the packages from disk, through the very paths that the first run returned.
  auto inspected = run({
      {"inspect_plugin_package", {{"path", ordinary.string()}}, "main"},
      {"inspect_plugin_package", {{"path", replies.at(1)["ok"].get<std::string>()}}, "main"},
  });
  EXPECT_EQ(inspected.at(0)["ok"]["manifest"]["id"], "demo") << inspected.at(0).dump();
  EXPECT_EQ(inspected.at(1)["ok"]["manifest"]["id"], "sample-tool") << inspected.at(1).dump();
}

// PATH holds a single folder with an empty file named gemini, so gemini is the one agent to be
// detected at the start. HOME is redirected so that the skill lands in a temporary folder.
TEST_F(PackHost, SkillDetectionAndInstallation) {
  test::TempDir home;
  test::TempDir bin;
  write_file(bin.path() / "gemini", "");
  const test::EnvironmentOverride home_variable("HOME", home.path().string());
  const test::EnvironmentOverride path_variable("PATH", bin.path().string());
  // The order matters: " all " has to run while codex is still undetected, and the last call
  // reports what the two successful installs changed.
  auto replies = run({
      {"detect_plugin_author_skill_targets", Value::object(), "main"},
      {"install_plugin_author_skill", {{"target", "Codex-CLI"}}, "main"},
      {"install_plugin_author_skill", {{"target", " all "}}, "main"},
      {"install_plugin_author_skill", {{"target", "codex"}}, "main"},
      {"detect_plugin_author_skill_targets", Value::object(), "main"},
  });
  const Value& before = replies.at(0)["ok"];
  ASSERT_EQ(before.size(), 3u) << replies.at(0).dump();
  EXPECT_EQ(before[0]["id"], "codex");
  EXPECT_EQ(before[0]["detected"], false);
  EXPECT_FALSE(before[0].contains("installedVersion"));
  EXPECT_EQ(before[2]["detected"], true);
  EXPECT_EQ(before[2]["availableVersion"], "1.3.0");
  // Target names are matched exactly and echoed as given, while the blanks around " all " do no
  // harm.
  EXPECT_NE(error_of(replies.at(1)).find("Unknown AI agent: Codex-CLI"), std::string::npos);
  const fs::path gemini = home.path() / ".gemini" / "skills" / "tarvex-plugin-author";
  // Comparing the whole array proves that "all" reached just the detected agent. The path goes
  // through dump() so that it is quoted and escaped as JSON.
  EXPECT_EQ(replies.at(2)["ok"], Value::parse(fmt::format(R"([{{"id":"gemini","name":"Gemini","installed":true,"path":{}}}])",
                                                          Value(gemini.string()).dump())));
  EXPECT_EQ(replies.at(3)["ok"][0]["id"], "codex");
  const Value& after = replies.at(4)["ok"];
  // Nothing named codex was added to PATH, so the install by name alone turned detected from false
  // to true.
  EXPECT_EQ(after[0]["detected"], true);
  EXPECT_EQ(after[0]["installedVersion"], "1.3.0");
  EXPECT_EQ(after[0]["updateAvailable"], false);
  EXPECT_EQ(after[1]["installed"], false);
  EXPECT_EQ(tree_of(gemini).size(), 14u);
  // Each installed file must hold at least one CRLF line end.
  for (const auto& [name, contents] : tree_of(gemini))
    EXPECT_NE(contents.find("\r\n"), std::string::npos) << name;
}

}  // namespace
}  // namespace tx::plugin_test
