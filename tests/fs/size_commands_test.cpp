// The recursive views as the interface calls them: replies, error texts,
// arguments and the abort flag shared between commands.
#include "fs/size_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fs/folder_size.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

// Runs the commands by name against a small tree of 5 bytes in a.txt and 3 in sub/b.txt, so each
// whole-folder size below is 8.
class SizeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The abort flag is app state shared by the calculation, abort and reset commands, so it is
    // registered before any of them runs.
    app_.app().states().manage<CalculationAbortFlag>();
    stdfs::create_directory(dir_.path() / "sub");
    test::write_file(dir_.path() / "a.txt", "12345");
    test::write_file(dir_.path() / "sub/b.txt", "123");
  }
  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }
  std::string root() const { return dir_.path().string(); }

  test::AppFixture app_;
  test::TempDir dir_;
};

TEST_F(SizeCommands, AnswerTheirRecordsOrTheirErrorTexts) {
  const json::Value view = json::Value::parse(app_.run("read_branch_view", {{"path", root()}}).substr(3));
  // Two files give two rows. The folder "sub" gets none of its own and appears only in the
  // relative name of the file inside it.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[1]["name"], "sub/b.txt");
  EXPECT_EQ(view[1]["size"], 3);

  const std::string name = dir_.path().filename().string();
  // Depth 0 opens no folder, so children is null, but the size still sums everything below.
  EXPECT_EQ(app_.run("scan_folder_tree", {{"path", root()}, {"depth", 0}}),
            R"(ok {"name":")" + name + R"(","path":")" + root() + R"(","size":8,"is_dir":true,"children":null})");
  EXPECT_EQ(app_.run("calculate_folder_size", {{"path", root()}}), "ok 8");

  struct Case {
    std::string_view command;
    std::string path;
    std::string reply;
  };
  const Case errors[] = {
      {"read_branch_view", at("nope"), "err Path does not exist: " + at("nope")},
      {"scan_folder_tree", at("nope"), "err Path does not exist: " + at("nope")},
      {"scan_folder_tree", at("a.txt"), "err Path is not a directory: " + at("a.txt")},
      {"calculate_folder_size", at("nope"), "err Path does not exist: " + at("nope")},
      {"calculate_folder_size", at("a.txt"), "err Path is not a directory: " + at("a.txt")},
  };
  for (const Case& c : errors) {
    // The same arguments serve all three commands, including a depth that is beside the point for
    // some of them. The reply must still be the path error.
    EXPECT_EQ(app_.run(std::string(c.command), {{"path", c.path}, {"depth", 1}}), c.reply) << c.command;
  }
  // A negative depth is refused while the arguments are read. Just the start of the text is
  // compared.
  EXPECT_TRUE(app_.run("scan_folder_tree", {{"path", root()}, {"depth", -1}})
                  .starts_with("err invalid args `depth` for command `scan_folder_tree`: "));
}

TEST_F(SizeCommands, AnAbortBeforeACalculationDoesNotStopIt) {
  EXPECT_EQ(app_.run("abort_calculation"), "ok null");
  EXPECT_TRUE(app_.app().state<CalculationAbortFlag>().is_set());
  // The flag is still set from the abort above. The calculation has to clear it before it starts,
  // or an old abort would cut the sum short.
  EXPECT_EQ(app_.run("calculate_folder_size", {{"path", root()}}), "ok 8");
  EXPECT_FALSE(app_.app().state<CalculationAbortFlag>().is_set());

  EXPECT_EQ(app_.run("abort_calculation"), "ok null");
  // Here the flag is cleared by the reset command, with no calculation in between.
  EXPECT_EQ(app_.run("reset_abort"), "ok null");
  EXPECT_FALSE(app_.app().state<CalculationAbortFlag>().is_set());
}

}  // namespace
}  // namespace tx::fs
