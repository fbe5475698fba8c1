// The reviewed copy through the headless host as the page drives it: a
// preflight whose token names the host's process, the copy and the copy-as
// started by token and without, a token used up, cancelled or invalidated,
// and a plan large enough to spill into a private plan session that the
// copy removes again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "fileops/folder_ladder.h"
#include "json/json.h"
#include "main/host_calls.h"
#include "main/host_process.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::string_view kNoLongerValid =
    "Copy was not started: the preflight plan is no longer valid. Review the copy again.";

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

class PreflightHost : public ::testing::Test {
 protected:
  PreflightHost() {
    fs::create_directories(source_);
    fs::create_directories(destination_);
  }

  // The reply to one call: its body on success, its error text else.
  json::Value call(std::string_view command, const json::Value& args) {
    const int id = ++last_id_;
    host_.write(test::host_call(id, command, args, "main") + "\n");
    const std::string marker = "{\"id\":" + std::to_string(id) + ",";
    const auto until = std::chrono::steady_clock::now() + host_.deadline();
    for (;;) {
      const std::string line = host_.read_line("the reply to " + std::string(command), until);
      if (!line.starts_with(marker)) continue;
      const json::Value reply = json::Value::parse(line);
      return reply.contains("err") ? reply["err"] : reply["ok"];
    }
  }
  json::Value preflight(const std::vector<fs::path>& sources, json::Value extra = json::Value::object()) {
    json::Value args = copy_args(sources, std::move(extra));
    args.erase("preflightToken");
    return call("preflight_local_copy_v2", args);
  }
  json::Value copy_args(const std::vector<fs::path>& sources, json::Value extra = json::Value::object()) {
    json::Value list = json::Value::array();
    for (const auto& path : sources) list.push_back(path.string());
    json::Value args = {{"sources", list}, {"destination", destination_.string()}, {"opId", "copy-h"}};
    for (auto& [key, value] : extra.items()) args[key] = value;
    return args;
  }
  json::Value copy(const std::vector<fs::path>& sources, json::Value extra = json::Value::object()) {
    return call("copy_items_v2", copy_args(sources, std::move(extra)));
  }
  fs::path plans() const { return data_.path() / "tarvex" / "operation-plans"; }

  test::TempDir dir_;
  test::TempDir data_;
  // Set before the host starts, which inherits it: plans stay in the test's folder.
  test::EnvironmentOverride data_home_{"XDG_DATA_HOME", data_.path().string()};
  fs::path source_ = dir_.path() / "source";
  fs::path destination_ = dir_.path() / "destination";
  test::HostProcess host_;
  int last_id_ = 0;
};

TEST_F(PreflightHost, TokensCopiesAndTheirEnds) {
  write_file(source_ / "a.txt", "alpha");
  const json::Value first = preflight({source_ / "a.txt"});
  std::smatch parts;
  const std::string token = first["token"].get<std::string>();
  ASSERT_TRUE(std::regex_match(token, parts, std::regex("tx-copy-plan-([0-9]+)-1"))) << first.dump();
  std::ifstream comm("/proc/" + parts[1].str() + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "tarvex-headless");  // the host's own process id
  EXPECT_EQ(first["items"], 1);
  EXPECT_EQ(first["bytes"], 5);
  EXPECT_EQ(first["folders"], 0);

  EXPECT_EQ(copy({source_ / "a.txt"}, {{"preflightToken", token}})["message"], "Copied 1 item(s)");
  EXPECT_EQ(read_file(destination_ / "a.txt"), "alpha");
  EXPECT_EQ(copy({source_ / "a.txt"}, {{"preflightToken", token}}), kNoLongerValid);

  const std::string cancelled = preflight({source_ / "a.txt"})["token"].get<std::string>();
  EXPECT_TRUE(cancelled.ends_with("-2"));
  EXPECT_EQ(call("cancel_local_copy_preflight_v2", {{"opId", "copy-h"}, {"token", cancelled}}), nullptr);
  EXPECT_EQ(copy({source_ / "a.txt"}, {{"preflightToken", cancelled}}), kNoLongerValid);

  const std::string invalidated = preflight({source_ / "a.txt"})["token"].get<std::string>();
  EXPECT_EQ(call("invalidate_local_copy_preflight_v2", {{"token", invalidated}}), nullptr);
  EXPECT_EQ(copy({source_ / "a.txt"}, {{"preflightToken", invalidated}}), kNoLongerValid);
  // The invalidated preflight's id stays registered until a command ends it.
  EXPECT_EQ(call("cancel_local_copy_preflight_v2", {{"opId", "copy-h"}}), nullptr);

  const json::Value as_args = {{"source", (source_ / "a.txt").string()},
                               {"destination", destination_.string()},
                               {"newName", "b.txt"},
                               {"opId", "copy-h"}};
  EXPECT_EQ(call("copy_item_as_v2", as_args)["message"], "Copied 1 item(s)");
  const std::string as_token =
      preflight({source_ / "a.txt"}, {{"copyAsName", "c.txt"}})["token"].get<std::string>();
  json::Value by_token = as_args;
  by_token["newName"] = "c.txt";
  by_token["preflightToken"] = as_token;
  EXPECT_EQ(call("copy_item_as_v2", by_token)["message"], "Copied 1 item(s)");
  by_token["newName"] = "../d.txt";
  EXPECT_EQ(call("copy_item_as_v2", by_token), "Invalid copy name");
  EXPECT_EQ(test::names_in(destination_), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_EQ(copy({source_ / "a.txt"}, {{"conflictPolicy", "replace_all"}})["message"], "Copied 1 item(s)");

  EXPECT_EQ(call("end_locking_process", {{"opId", "copy-h"}, {"lockerToken", "1:2:3"}}),
            "The lock recovery prompt is no longer active");
}

TEST_F(PreflightHost, APlanPastTheMemoryLimitSpillsIntoAPrivateSessionThatTheCopyRemoves) {
  const fs::path tree = source_ / "tree";
  fs::create_directories(tree);
  for (int n = 0; n < 16'400; ++n) write_file(tree / std::to_string(n), "x");
  const json::Value planned = preflight({tree});
  EXPECT_EQ(planned["items"], 16'401);
  EXPECT_EQ(planned["bytes"], 16'400);
  const auto sessions = test::names_in(plans());
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(mode_of(plans()), 0700u);
  EXPECT_EQ(mode_of(plans() / sessions.front()), 0700u);
  EXPECT_EQ(test::names_in(plans() / sessions.front()), std::vector<std::string>{"manifest.bin"});
  EXPECT_EQ(mode_of(plans() / sessions.front() / "manifest.bin"), 0600u);

  EXPECT_EQ(copy({tree}, {{"preflightToken", planned["token"]}})["message"], "Copied 16401 item(s)");
  EXPECT_EQ(test::names_in(destination_ / "tree").size(), 16'400u);
  EXPECT_TRUE(test::names_in(plans()).empty());
}

// Every one of its paths below the first 2,000 levels is longer than the
// system takes: the plan and the copy must reach them through the folder
// above.
TEST_F(PreflightHost, AChainOfFoldersDeeperThanAnyPathIsCopiedWhole) {
  constexpr int kLevels = 2400;
  // Thousands of levels made, checked and entered one by one take tens of
  // seconds under the sanitizers on a busy machine: the replies are waited
  // for longer than one reply's usual deadline.
  host_.set_deadline(5 * test::wait_deadline());
  const test::FolderLadder chain(source_ / "d", kLevels - 1, test::LadderBottom::Empty);
  const auto copy_of = test::FolderLadder::adopt(destination_ / "d", kLevels - 1);
  // Made here private while they fill, the copies must take this mode at
  // their ends however deep.
  platform::FileHandle level_at(::open(source_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < kLevels; ++level) {
    level_at = platform::FileHandle(::openat(level_at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::fchmod(level_at.get(), 0750);
  }
  const json::Value planned = preflight({source_ / "d"});
  EXPECT_EQ(planned["items"], kLevels);
  EXPECT_EQ(planned["folders"], kLevels);
  EXPECT_EQ(copy({source_ / "d"}, {{"preflightToken", planned["token"]}})["message"],
            fmt::format("Copied {} item(s)", kLevels));

  platform::FileHandle at(::open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < kLevels; ++level) {
    at = platform::FileHandle(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(at.valid()) << "level " << level << " is missing";
    struct stat info {};
    ::fstat(at.get(), &info);
    ASSERT_EQ(info.st_mode & 07777, 0750u) << "level " << level;
  }
  EXPECT_EQ(::faccessat(at.get(), "d", F_OK, AT_SYMLINK_NOFOLLOW), -1) << "the bottom stays empty";
}

}  // namespace
}  // namespace tx
