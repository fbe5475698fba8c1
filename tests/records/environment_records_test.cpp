// The replies of the project tools.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/project_environment_records.h"
#include "json/json.h"

namespace tx::context {
namespace {

TEST(ProjectEnvironmentReply, VersionIsNullBetweenRootAndStack) {
  // The version is left unset on purpose: its key must stay in place with null. The other fields
  // are filled so that each list shows its element form.
  const ProjectEnvironment environment{
      .name = "app",
      .root_path = "/src/app",
      .tech_stack = {"node"},
      .markers = {"package.json"},
      .context_files = {{.name = "AGENTS.md", .path = "/src/app/AGENTS.md", .kind = "agents"}},
      .commands =
          {{.label = "test", .command = "npm test", .source = "package.json", .kind = "script"}},
  };
  EXPECT_EQ(
      json::to_text(environment),
      R"({"name":"app","root_path":"/src/app","version":null,"tech_stack":["node"],)"
      R"("markers":["package.json"],)"
      R"("context_files":[{"name":"AGENTS.md","path":"/src/app/AGENTS.md","kind":"agents"}],)"
      R"("commands":[{"label":"test","command":"npm test","source":"package.json","kind":"script"}]})");
  // The opposite case, with the version alone set. Unset texts are written as empty strings and
  // unset lists as [], so null is left for the version.
  EXPECT_EQ(json::to_text(ProjectEnvironment{.version = "1.2.0"}),
            R"({"name":"","root_path":"","version":"1.2.0","tech_stack":[],"markers":[],)"
            R"("context_files":[],"commands":[]})");
}

TEST(ScriptFileReply, WrittenInDeclarationOrder) {
  // A modification time of 0 is written as a number and not taken for a missing one. The size is
  // 2^64 - 1, which a double cannot hold exactly. Each text field has a different value, so
  // swapping the full path, the source folder and the relative path would show.
  EXPECT_EQ(
      json::to_text(std::vector<ScriptFile>{{.name = "build.sh",
                                             .path = "/s/tools/build.sh",
                                             .extension = "sh",
                                             .modified = 0,
                                             .size = 18446744073709551615ULL,
                                             .source_folder = "/s",
                                             .relative_path = "tools/build.sh"}}),
      R"([{"name":"build.sh","path":"/s/tools/build.sh","extension":"sh","modified":0,)"
      R"("size":18446744073709551615,"source_folder":"/s","relative_path":"tools/build.sh"}])");
}

}  // namespace
}  // namespace tx::context
