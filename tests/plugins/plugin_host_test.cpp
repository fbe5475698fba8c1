// The plugin commands through the headless host, as the interface drives
// them: one host after another, and two at once on one data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include "json/json.h"
#include "main/host_calls.h"
#include "main/host_session.h"
#include "plugins/plugin_package.h"
#include "plugin_test_support.h"
#include "test_support/environment_override.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Drives the headless host as a child process and checks both its replies and what it leaves on
// disk. A test hands its calls to run, which feeds them to a fresh host as lines of JSON and
// returns the replies keyed by call position. Successive hosts share the data folder set through
// XDG_DATA_HOME, so a transaction left by one is met by the next. The last test also keeps one
// host open in a session of its own, to have two alive at once.
class PluginHost : public ::testing::Test {
 protected:
  // Runs one host over the calls; its replies by id and its standard error.
  std::pair<std::map<int, Value>, std::string> run(const std::vector<std::pair<std::string, Value>>& calls) {
    // The position of a call becomes its id, so tests look up the reply to their third call as
    // at(2).
    std::string input;
    for (std::size_t i = 0; i < calls.size(); ++i)
      input += test::host_call(static_cast<int>(i), calls[i].first, calls[i].second, "main") + "\n";
    // The settings folder is new for each run, so nothing but the data folder carries over from
    // one host to the next.
    test::TempDir config;
    const auto result =
        test::run_process(test::bin_dir() / "tarvex-headless", {"--config-dir", config.path().string()}, input);
    // An ASSERT would not compile here, since it returns without a value from a function that must
    // return one.
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::map<int, Value> replies;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      auto reply = Value::parse(line);
      // The host may print lines that answer no call; those carry no id and are skipped.
      if (!reply.contains("id")) continue;
      const int id = reply["id"].get<int>();
      replies[id] = std::move(reply);
    }
    return {replies, result.err};
  }
  static std::string plugins_fingerprint(const fs::path& package) {
    return plugins::fingerprint_package_file(package).value();
  }
  // Yields an empty string for a reply without an error, so comparing it with an expected message
  // fails cleanly instead of throwing.
  static std::string error_of(const Value& reply) { return reply.contains("err") ? reply["err"].get<std::string>() : ""; }

  // Declared before the override and the plugin path, which are both built from it.
  test::TempDir data_;
  test::EnvironmentOverride data_home_{"XDG_DATA_HOME", data_.path().string()};
  fs::path plugins_ = data_.path() / "tarvex" / "plugins";
  test::TempDir work_;
};

TEST_F(PluginHost, PackageAndDraftFromInspectionToTheScan) {
  const fs::path package = work_.path() / "demo.txx";
  write_file(package, plugin_package("demo", "getCommands"));
  // The inspections run in hosts of their own, so the fingerprints are shown to hold across
  // processes.
  auto [first, first_errors] = run({{"inspect_plugin_package", {{"path", package.string()}}}});
  const std::string fingerprint = first.at(0)["ok"]["fingerprint"].get<std::string>();
  EXPECT_EQ(first.at(0)["ok"]["manifest"]["entryPoint"], "getCommands");

  Value manifest = Value::parse(manifest_text("draft"));
  auto [draft, draft_errors] =
      run({{"inspect_plugin_draft", {{"manifest", manifest}, {"code", "draft code"}, {"readme", ""}}}});
  const std::string draft_fingerprint = draft.at(0)["ok"]["fingerprint"].get<std::string>();

  // Stage, commit and finalize share one host because a commit is refused outside the session that
  // staged it. The plugin id serves as the transaction id. The last call offers the package with
  // the draft's fingerprint, which must count as a changed package.
  auto [replies, errors] = run({
      {"stage_plugin_install", {{"path", package.string()}, {"expectedFingerprint", fingerprint}}},
      {"commit_plugin_install", {{"transactionId", "demo"}}},
      {"finalize_plugin_install", {{"transactionId", "demo"}}},
      {"stage_plugin_draft_install",
       {{"manifest", manifest}, {"code", "draft code"}, {"readme", ""}, {"expectedFingerprint", draft_fingerprint}}},
      {"commit_plugin_install", {{"transactionId", "draft"}}},
      {"finalize_plugin_install", {{"transactionId", "draft"}}},
      {"scan_local_plugins", Value::object()},
      {"stage_plugin_install", {{"path", package.string()}, {"expectedFingerprint", draft_fingerprint}}},
  });
  // The reported path moves with the plugin: the stage folder after staging, the final folder
  // after the commit.
  EXPECT_EQ(replies.at(0)["ok"]["manifest"]["path"], (plugins_ / ".transactions" / "demo" / "stage").string());
  EXPECT_EQ(replies.at(1)["ok"]["path"], (plugins_ / "demo").string());
  EXPECT_EQ(replies.at(2)["ok"], nullptr);
  EXPECT_EQ(replies.at(4)["ok"]["entryPoint"], "draft code");
  const Value& listed = replies.at(6)["ok"];
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  // Collected into a map so that the test does not depend on the order of the scan.
  std::map<std::string, std::string> code;
  for (const Value& plugin : listed) code[plugin["id"].get<std::string>()] = plugin["entryPoint"].get<std::string>();
  EXPECT_EQ(code, (std::map<std::string, std::string>{{"demo", "getCommands"}, {"draft", "draft code"}}));
  EXPECT_EQ(error_of(replies.at(7)), "Plugin package changed after permission review; inspect it again");
  EXPECT_EQ(errors, "");
}

TEST_F(PluginHost, ACommitFromAnotherProcessIsRefusedAndItsTransactionUndone) {
  const fs::path package = work_.path() / "demo.txx";
  write_file(package, plugin_package("demo"));
  const std::string fingerprint = plugins_fingerprint(package);
  auto [staged, staged_errors] =
      run({{"stage_plugin_install", {{"path", package.string()}, {"expectedFingerprint", fingerprint}}}});
  ASSERT_TRUE(staged.at(0).contains("ok")) << staged.at(0).dump();
  // The staging host has exited by now, so this one finds a transaction it does not own. Refusing
  // it is not enough: by the end of this run the transaction folder must be gone, with no plugin
  // installed.
  auto [later, errors] = run({{"commit_plugin_install", {{"transactionId", "demo"}}},
                              {"scan_local_plugins", Value::object()}});
  EXPECT_EQ(error_of(later.at(0)), "Plugin transaction belongs to another session; inspect and approve the plugin again");
  EXPECT_EQ(later.at(1)["ok"], Value::array());
  EXPECT_FALSE(fs::exists(plugins_ / ".transactions"));
}

TEST_F(PluginHost, SkippedPluginsAreNamedOnStandardErrorAndUninstallStaysInItsFolder) {
  // Folder "Foo" and id "foo" differ in case alone, which is already a mismatch.
  write_file(plugins_ / "Foo" / "plugin.json", manifest_text("foo"));
  const fs::path outside = work_.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, plugins_ / "linked");
  auto [replies, errors] = run({{"scan_local_plugins", Value::object()},
                                {"uninstall_plugin", {{"id", ".."}}},
                                {"uninstall_plugin", {{"id", "linked"}}},
                                {"uninstall_plugin", Value::object()}});
  EXPECT_EQ(replies.at(0)["ok"], Value::array());
  // Comparing the whole text also shows that the linked folder is passed over without a message of
  // its own.
  EXPECT_EQ(errors, fmt::format("Skipping plugin whose manifest id does not match its folder: {}\n",
                                (plugins_ / "Foo" / "plugin.json").string()));
  EXPECT_EQ(error_of(replies.at(1)), "Plugin id must be a stable single path segment");
  EXPECT_EQ(replies.at(2)["ok"], nullptr);
  // is_symlink looks at the link itself. Uninstalling through it must remove the link and leave
  // the folder it points to, checked next.
  EXPECT_FALSE(fs::is_symlink(plugins_ / "linked"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "keep");
  EXPECT_TRUE(error_of(replies.at(3)).starts_with("invalid args `id` for command `uninstall_plugin`")) << replies.at(3);
  EXPECT_TRUE(fs::exists(plugins_ / "Foo"));
}

TEST_F(PluginHost, ASecondInstanceLeavesALiveUpdateAloneAndUndoesItOnceItsProcessIsGone) {
  const fs::path v1 = work_.path() / "v1.txx";
  const fs::path v2 = work_.path() / "v2.txx";
  write_file(v1, plugin_package("demo", "v1"));
  write_file(v2, plugin_package("demo", "v2"));
  // Finalizing version one first makes the next install an update, which is what produces a backup
  // to return to.
  auto [installed, installed_errors] = run({
      {"stage_plugin_install", {{"path", v1.string()}, {"expectedFingerprint", plugins_fingerprint(v1)}}},
      {"commit_plugin_install", {{"transactionId", "demo"}}},
      {"finalize_plugin_install", {{"transactionId", "demo"}}},
  });
  ASSERT_EQ(installed.at(2)["ok"], nullptr) << installed.at(2).dump();

  // Held by pointer so that the session can be ended in the middle of the test.
  auto first = std::make_unique<test::HostSession>();
  first->send(1, "stage_plugin_install", {{"path", v2.string()}, {"expectedFingerprint", plugins_fingerprint(v2)}});
  // Waits for the staging reply before the commit is sent.
  ASSERT_TRUE(first->reply(1).contains("ok"));
  first->send(2, "commit_plugin_install", {{"transactionId", "demo"}});
  ASSERT_EQ(first->reply(2)["ok"]["entryPoint"], "v2");

  // The first host is still alive with its commit not finalized. The second must show v2 as it
  // stands and keep the backup, or the first could no longer roll back.
  auto [second, second_errors] = run({{"scan_local_plugins", Value::object()}});
  EXPECT_EQ(second.at(0)["ok"][0]["entryPoint"], "v2");
  EXPECT_TRUE(fs::exists(plugins_ / ".transactions" / "demo" / "backup"));

  // SIGKILL cannot be caught, so the host gets no chance to finish or undo its update. The next
  // scan has to do that from what is on disk.
  first->host().send_signal(SIGKILL);
  first.reset();
  auto [third, third_errors] = run({{"scan_local_plugins", Value::object()}});
  EXPECT_EQ(third.at(0)["ok"][0]["entryPoint"], "v1");
  EXPECT_FALSE(fs::exists(plugins_ / ".transactions"));
}

}  // namespace
}  // namespace tx::plugin_test
