/*
 * Tests how a folder is recognised as a software project and what is reported about it: name,
 * root, markers, technologies, commands and files for AI assistants. Each test builds a small tree
 * in a temporary folder and passes a path to the detection, which looks there and then in the
 * folders above. The results are compared as fields or as JSON, and the last test checks that the
 * application's command gives the same answer as the direct call.
 */
#include "context/project_environment.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::context {
namespace {

namespace fs = std::filesystem;

class ProjectEnvironmentTest : public testing::Test {
 protected:
  // Makes files (and folders, for names ending in "/") below the test folder.
  void make(std::initializer_list<std::string_view> names, std::string_view below = "") {
    for (const auto name : names) {
      const fs::path path = root() / below / name;
      if (name.ends_with('/')) {
        fs::create_directories(path);
      } else {
        // Lets a name such as "src/deep/main.rs" stand alone, without listing its folders first.
        fs::create_directories(path.parent_path());
        test::write_file(path, "");
      }
    }
  }
  // A fixed name below the temporary folder, because the project is named after its folder when no
  // manifest gives a name. The folder does not exist until a test makes it.
  fs::path root() const { return temp_.path() / "proj"; }
  std::string detect(const fs::path& path) {
    const auto found = detect_environment(path.string());
    return found ? json::to_text(*found) : "null";
  }
  // Joins only the markers and the technologies, so the rule table does not depend on paths or
  // commands.
  std::string markers(const fs::path& path) {
    const auto found = detect_environment(path.string());
    return found ? json::to_text(found->markers) + json::to_text(found->tech_stack) : "null";
  }

  test::TempDir temp_;
};

TEST_F(ProjectEnvironmentTest, PackageJsonGivesNameAndKnownScripts) {
  fs::create_directories(root());
  // The order here differs from the expected one on purpose: commands follow the detector's own
  // order and not the file's. "serve" is not among the known scripts, and "dev" counts although
  // its value is a number, since only the key matters.
  test::write_file(root() / "package.json",
                   R"({"name":"web-app","scripts":{"lint":"eslint","serve":"x","start":"node .","dev":1}})");
  const auto env = detect_environment(root().string());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->name, "web-app");
  EXPECT_EQ(env->root_path, root().string());
  EXPECT_EQ(json::to_text(env->commands),
            R"([{"label":"npm dev","command":"npm run dev","source":"package.json","kind":"dev"},)"
            R"({"label":"npm start","command":"npm run start","source":"package.json","kind":"run"},)"
            R"({"label":"npm lint","command":"npm run lint","source":"package.json","kind":"lint"}])");
  EXPECT_EQ(markers(root()), R"(["package.json"]["Node.js"])");
  EXPECT_TRUE(detect(root()).find(R"("version":null)") != std::string::npos);
}

TEST_F(ProjectEnvironmentTest, AnUnreadablePackageJsonStillMarksNode) {
  fs::create_directories(root());
  // Rewrites the manifest and returns the name and the number of commands. "proj 0" therefore
  // means that the folder was still recognised but nothing was taken from the file.
  const auto named = [&](const std::string& text) {
    test::write_file(root() / "package.json", text);
    const auto env = detect_environment(root().string());
    return env ? env->name + " " + std::to_string(env->commands.size()) : "null";
  };
  EXPECT_EQ(named("{not json"), "proj 0");
  EXPECT_EQ(named(R"({"name":7,"scripts":[]})"), "proj 0");
  EXPECT_EQ(named(R"({"name":"","scripts":{"test":null}})"), " 1");
  EXPECT_EQ(named("{\"name\":\"\xff\"}"), "proj 0");  // not UTF-8
  // Too big to be a manifest: read as unreadable, not into memory.
  std::string huge = R"({"name":"big","pad":")" + std::string(16u << 20, 'x') + "\"}";
  EXPECT_EQ(named(huge), "proj 0");
  // A FIFO would block a plain read for ever.
  fs::remove(root() / "package.json");
  ASSERT_EQ(::mkfifo((root() / "package.json").c_str(), 0600), 0);
  // Repeats the check without the helper above, which would open the FIFO for writing and wait
  // there for a reader.
  const auto env = detect_environment(root().string());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->name + " " + std::to_string(env->commands.size()), "proj 0");
}

TEST_F(ProjectEnvironmentTest, RulesAppendInTheirOrder) {
  // Some rows show rules that are easy to lose: "setup.py" adds a technology but no marker,
  // "compose.yml" is a marker only without "docker-compose.yml", and ".clinerules" counts as
  // general rules only while no named assistant is found. A folder called AGENTS.md is enough for
  // a marker.
  struct Case {
    std::initializer_list<std::string_view> names;
    std::string_view expected;  // markers then tech stack
  } cases[] = {
      {{".venv/"}, R"(["VirtualEnv"][])"},
      {{"setup.py"}, R"([]["Python"])"},
      {{"requirements.txt", "pyproject.toml", "venv/"}, R"(["requirements.txt","pyproject.toml","VirtualEnv"]["Python"])"},
      {{"Dockerfile", "docker-compose.yml", "compose.yml"}, R"(["Dockerfile","docker-compose.yml"]["Docker"])"},
      {{"compose.yml", "go.mod", "node_modules/"}, R"(["node_modules","go.mod","compose.yml"]["Go","Docker"])"},
      {{"CONTEXT.md"}, R"(["AI: AI Context"][])"},
      {{".clinerules", "CLAUDE.md"}, R"(["AI: Claude"][])"},
      {{".clinerules"}, R"(["AI: AI Rules"][])"},
      {{"AGENTS.md/"}, R"(["AI: Codex"][])"},
      {{".github/copilot/", ".gemini/", ".aider"}, R"(["AI: Gemini, Aider, Copilot"][])"},
      {{"README.md"}, "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "case" + std::to_string(n++);
    // Each case has a folder of its own. The shared parent never gets files directly, so the walk
    // upwards cannot pick up another case's markers.
    make(c.names, folder);
    EXPECT_EQ(markers(root() / folder), c.expected) << folder;
  }
}

TEST_F(ProjectEnvironmentTest, FixedCommandsAndTheirSources) {
  make({"Cargo.toml", "Dockerfile", "docker-compose.yml", "setup.py", "go.mod"});
  const auto env = detect_environment(root().string());
  ASSERT_TRUE(env);
  std::vector<std::string> lines;
  for (const auto& command : env->commands) {
    lines.push_back(command.label + "|" + command.command + "|" + command.source + "|" + command.kind);
  }
  // All rules apply to the same folder, so the list also fixes their order: Cargo, Python, Go,
  // then Docker. The source is usually the file's name, but for Python it is the language.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "cargo test|cargo test|Cargo.toml|test", "cargo build|cargo build|Cargo.toml|build",
                       "cargo run|cargo run|Cargo.toml|run", "python tests|python -m pytest|Python|test",
                       "go test|go test ./...|go.mod|test", "go build|go build ./...|go.mod|build",
                       "docker build|docker build .|Dockerfile|build",
                       "docker compose up|docker compose up|docker-compose.yml|dev"}));
}

TEST_F(ProjectEnvironmentTest, ContextFilesAreListedOncePerFile) {
  // The first two names differ only in case and are two files, which needs a file system that
  // respects case. The last one is a folder, so it is not listed as a context file.
  make({"AGENTS.md", "agents.md", "CLAUDE.md", "CONVENTIONS.md/"});
  // The link leads to a file that is already listed under its other name, so it must not add a
  // second entry.
  fs::create_symlink("CLAUDE.md", root() / "claude.md");
  const auto env = detect_environment(root().string());
  ASSERT_TRUE(env);
  EXPECT_EQ(json::to_text(env->context_files),
            R"([{"name":"AGENTS.md","path":")" + (root() / "AGENTS.md").string() + R"(","kind":"codex"},)"
            R"({"name":"agents.md","path":")" + (root() / "agents.md").string() + R"(","kind":"codex"},)"
            R"({"name":"CLAUDE.md","path":")" + (root() / "CLAUDE.md").string() + R"(","kind":"claude"}])");
  // Each assistant is named once, however many files it has, and in the detector's order, not that
  // of the file list.
  EXPECT_EQ(env->markers, std::vector<std::string>{"AI: Claude, Codex"});
}

TEST_F(ProjectEnvironmentTest, WalksUpToTheProjectAndStopsBelowTheRoot) {
  make({"Cargo.toml", "src/deep/", "src/deep/main.rs"});
  // Joining an empty part leaves a slash at the end, which the walk has to tolerate.
  const auto env = detect_environment((root() / "src" / "deep" / "").string());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->root_path, root().string());
  EXPECT_EQ(env->name, "proj");
  // A file inside the project answers its folder's project.
  EXPECT_EQ(detect_environment((root() / "src" / "deep" / "main.rs").string())->root_path, root().string());
  // The path need not exist: the walk shortens it as text until it reaches a folder with a marker.
  EXPECT_EQ(detect_environment((root() / "missing" / "x").string())->root_path, root().string());
  EXPECT_EQ(detect(temp_.path() / "empty"), "null");

  // Repeated and final slashes count as one separator. std::nullopt means there is nothing further
  // up, which is what lets a walk over these parents end, both at "/" and at a relative name of
  // one part.
  EXPECT_EQ(parent_folder_text("/a/b/"), "/a");
  EXPECT_EQ(parent_folder_text("/a//b"), "/a");
  EXPECT_EQ(parent_folder_text("/a"), "/");
  EXPECT_EQ(parent_folder_text("/"), std::nullopt);
  EXPECT_EQ(parent_folder_text("rel/x"), "rel");
  EXPECT_EQ(parent_folder_text("rel"), std::nullopt);
}

TEST_F(ProjectEnvironmentTest, CommandAnswersNullOrTheProject) {
  make({"go.mod"});
  test::AppFixture app;
  // Finding no project is a successful answer with null, while a missing argument is an error.
  EXPECT_EQ(app.run("detect_environment", json::Value{{"path", (temp_.path() / "none").string()}}), "ok null");
  EXPECT_EQ(app.run("detect_environment", json::Value{{"path", root().string()}}),
            "ok " + detect(root()));
  EXPECT_EQ(app.run("detect_environment", json::Value::object()),
            "err invalid args `path` for command `detect_environment`: command detect_environment missing required key path");
}

}  // namespace
}  // namespace tx::context
