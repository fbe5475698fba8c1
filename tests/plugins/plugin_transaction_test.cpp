// Transaction markers and the recovery walk, from transaction folders made
// by hand in every state an interruption can leave.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>

#include "platform/file_handle.h"
#include "plugins/plugin_transaction_recovery.h"
#include "plugin_test_support.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

using plugins::PluginTransactionMarker;
using plugins::PluginTransactionState;
namespace fs = std::filesystem;

// Builds plugin and transaction folders by hand in a temporary directory, runs the recovery walk
// over them and checks what is left on disk. The helpers share one layout: installed plugins sit
// directly below `plugins_`, and the transaction folders with their tombstones sit below `root_`,
// inside it. A test lays out markers, backups, stages and installed folders, calls `walk()`, then
// looks at the result through `installed()` or the file system. The later tests call the marker
// reader, the active-transaction check and the session id function directly.
class TransactionRecovery : public ::testing::Test {
 protected:
  fs::path transaction(const std::string& id = "demo") { return root_ / id; }
  // A plugin folder holding one file that says which version it is.
  void plugin_at(const fs::path& folder, const std::string& version) {
    // The id is "demo" wherever the folder lies, so a backup, a stage and an installed copy differ
    // just in the `version` file, which is what `installed()` reads.
    write_file(folder / "plugin.json", manifest_text("demo"));
    write_file(folder / "version", version);
  }
  // The default session "1-1" stands for another run: `install_session_id()` starts with this
  // process's own pid, so a marker with the default is not taken for this process's own.
  void marker(PluginTransactionState state, bool had_existing, std::optional<std::string> session = "1-1",
              const std::string& id = "demo") {
    fs::create_directories(transaction(id));
    // One id fills both the transaction id and the plugin id. A failed ASSERT leaves this helper
    // and not the test that called it.
    ASSERT_TRUE(plugins::write_transaction_marker(transaction(id),
                                                  PluginTransactionMarker{id, id, state, had_existing, session}));
  }
  std::string installed() {
    const auto file = plugins_ / "demo" / "version";
    // "partial" means the plugin folder exists without its `version` file. No case expects that
    // answer, so a half-restored plugin fails the comparison.
    return fs::exists(file) ? read_file(file) : fs::exists(plugins_ / "demo") ? "partial" : "none";
  }
  std::string walk() {
    const auto result = plugins::recover_plugin_transactions(plugins_);
    return result ? "ok" : result.error().text();
  }
  // Members are initialized in this order, and the two paths below are derived from `dir_`, so it
  // has to stay first.
  test::TempDir dir_;
  fs::path plugins_ = dir_.path() / "plugins";
  fs::path root_ = plugins_ / ".transactions";
};

TEST_F(TransactionRecovery, EveryInterruptionEndsWithOneWholeVersion) {
  using S = PluginTransactionState;
  struct Case {
    std::string label;
    // Runs after the plugins folder has been cleared, so it must create all that its state needs.
    std::function<void()> leave;
    std::string installed;  // after the walk
  };
  const Case cases[] = {
      {"staging after the marker", [&] {
         // The installed plugin was not touched yet, so the half-written stage is dropped and
         // "old" stays.
         plugin_at(plugins_ / "demo", "old");
         marker(S::Staged, true);
         write_file(transaction() / "stage" / "index.js", "half");
       }, "old"},
      {"commit moved the plugin aside, not yet recorded", [&] {
         // The marker still says staged although the backup exists and nothing is installed.
         // Trusting the state alone would leave "none", so the backup has to be put back.
         marker(S::Staged, true);
         plugin_at(transaction() / "backup", "old");
       }, "old"},
      {"backup recorded, stage not yet activated", [&] {
         marker(S::BackupCreated, true);
         plugin_at(transaction() / "backup", "old");
         plugin_at(transaction() / "stage", "new");
       }, "old"},
      {"backup recorded, stage activated", [&] {
         // The marker is the same as in the case before; what differs is that "new" already sits
         // at the target and must give way to the backup.
         marker(S::BackupCreated, true);
         plugin_at(transaction() / "backup", "old");
         plugin_at(plugins_ / "demo", "new");
       }, "old"},
      {"committed update, not finalized", [&] {
         // Committed is not yet final: without a tombstone the walk still goes back to the backup.
         marker(S::Committed, true);
         plugin_at(transaction() / "backup", "old");
         plugin_at(plugins_ / "demo", "new");
       }, "old"},
      {"committed fresh install, not finalized", [&] {
         // There was no earlier plugin to return to, so undoing the install means removing the
         // folder, and the answer is "none".
         marker(S::Committed, false);
         plugin_at(plugins_ / "demo", "new");
       }, "none"},
      {"finalize after its tombstone", [&] {
         marker(S::Committed, true);
         // The backup is already damaged here. If the walk restored it, `installed()` would answer
         // "old, partly removed"; the tombstone must win over the committed marker.
         write_file(transaction() / "backup" / "version", "old, partly removed");
         plugin_at(plugins_ / "demo", "new");
         write_file(root_ / "demo.finalized", "runtime-cutover-complete");
       }, "new"},
      {"finalize after removing the folder", [&] {
         // With no transaction folder left, the tombstone is just cleaned up and the installed
         // plugin stays.
         plugin_at(plugins_ / "demo", "new");
         write_file(root_ / "demo.finalized", "runtime-cutover-complete");
       }, "new"},
      // A failed commit moved the backup back after "backupCreated" reached
      // the disk: the installed folder is the old version and stays.
      {"backup recorded, then moved back by a failed commit", [&] {
         marker(S::BackupCreated, true);
         plugin_at(plugins_ / "demo", "old");
       }, "old"},
      // A fresh install not yet activated: the folder at the target is not its own.
      {"fresh install recorded, not activated, a folder came meanwhile", [&] {
         // As in the committed fresh install, there is no earlier plugin and no backup, yet here
         // the stage is still waiting and the state is earlier, so the folder at the target is
         // kept.
         marker(S::BackupCreated, false);
         plugin_at(transaction() / "stage", "new");
         plugin_at(plugins_ / "demo", "copied in");
       }, "copied in"},
      // A restore stopped after it moved the backup back.
      {"committed, restore stopped before removing the folder", [&] {
         // The marker promises an earlier plugin but no backup is left, so the folder at the
         // target is taken as the restored one. With `had_existing` false the same layout would be
         // removed.
         marker(S::Committed, true);
         plugin_at(plugins_ / "demo", "old");
       }, "old"},
  };
  for (const Case& c : cases) {
    // `root_` lies inside `plugins_`, so this also drops transactions and tombstones of the case
    // before.
    fs::remove_all(plugins_);
    c.leave();
    EXPECT_EQ(walk(), "ok") << c.label;
    EXPECT_EQ(installed(), c.installed) << c.label;
    EXPECT_FALSE(fs::exists(root_)) << c.label;  // settled, tombstones and the empty root gone
  }
}

TEST_F(TransactionRecovery, LeavesAloneWhatIsNotItsToUndo) {
  // Unreadable: staging stopped before its first marker.
  fs::create_directories(transaction("empty"));
  // This process's own transaction.
  marker(PluginTransactionState::Committed, false, plugins::install_session_id(), "own");
  // A transaction held by another live process, finalizing, tombstone included.
  marker(PluginTransactionState::Committed, true, "1-1", "held");
  write_file(root_ / "held.finalized", "runtime-cutover-complete");
  // A flock belongs to the open file description, so a second open of this folder conflicts with
  // it even inside one process. That lets the test play the other live process.
  platform::FileHandle hold(::open(transaction("held").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(hold.get(), LOCK_EX), 0);
  // Markers that cannot be read.
  fs::create_directories(transaction("badstate"));
  write_file(transaction("badstate") / "transaction.json",
             R"({"transaction_id":"badstate","plugin_id":"badstate","state":"done","had_existing":false})");
  marker(PluginTransactionState::Staged, false, "1-1", "mismatch");
  // The marker inside still names "mismatch" while its folder is now "renamed", which gives the
  // identity error expected below.
  fs::rename(transaction("mismatch"), transaction("renamed"));
  write_file(root_ / "notes.txt", "left");

  ::testing::internal::CaptureStderr();
  // Unreadable markers are reported on stderr and skipped; they do not make the walk fail.
  EXPECT_EQ(walk(), "ok");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The message names `transaction.tmp` because the reader turns to it when `transaction.json` is
  // missing, and the error of that second attempt is the one reported.
  EXPECT_NE(errors.find(fmt::format("Skipping unreadable plugin transaction {}: Read transaction marker '{}': No "
                                    "such file or directory (os error 2)\n",
                                    transaction("empty").string(), (transaction("empty") / "transaction.tmp").string())),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("unknown variant `done`"), std::string::npos) << errors;
  EXPECT_NE(errors.find(transaction("renamed").string() + ": Plugin transaction marker identity mismatch"),
            std::string::npos)
      << errors;
  for (const char* kept : {"empty", "own", "held", "held.finalized", "badstate", "renamed", "notes.txt"})
    EXPECT_TRUE(fs::exists(root_ / kept)) << kept;

  // Once the other process is gone, its finalize is completed.
  hold.reset();
  // Closing the descriptor released the lock, so this walk may now finish what the tombstone had
  // decided.
  EXPECT_EQ(walk(), "ok");
  EXPECT_FALSE(fs::exists(transaction("held")));
  EXPECT_FALSE(fs::exists(root_ / "held.finalized"));
}

TEST_F(TransactionRecovery, MarkerFileFormAndFallback) {
  marker(PluginTransactionState::BackupCreated, true, "7-9");
  EXPECT_EQ(read_file(transaction() / "transaction.json"),
            "{\n  \"transaction_id\": \"demo\",\n  \"plugin_id\": \"demo\",\n  \"state\": \"backupCreated\",\n"
            "  \"had_existing\": true,\n  \"session_id\": \"7-9\"\n}");
  // Between removing the published marker and publishing the new one, the temporary is read.
  fs::rename(transaction() / "transaction.json", transaction() / "transaction.tmp");
  const auto read = plugins::read_transaction_marker(transaction());
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->state, PluginTransactionState::BackupCreated);
  // The array form of four values has no session.
  write_file(transaction() / "transaction.json", R"(["demo","demo","staged",false])");
  // The `transaction.tmp` from above is still there with session "7-9", so a missing session also
  // shows that the published marker is preferred.
  EXPECT_EQ(plugins::read_transaction_marker(transaction())->session_id, std::nullopt);
}

TEST_F(TransactionRecovery, FolderNamesThatBreakTheIdRuleStopEveryWalk) {
  // Unlike a marker that cannot be read, a folder name outside the id rule ends the walk with an
  // error.
  fs::create_directories(root_ / "a b");
  EXPECT_EQ(walk(),
            "Plugin id may only contain ASCII letters, numbers, '.', '-', and '_' and must start with a letter or "
            "number");
  fs::remove(root_ / "a b");
  // A tombstone without a transaction folder is removed, and so is the root once nothing is left
  // in it.
  write_file(root_ / "stray.finalized", "");
  EXPECT_EQ(walk(), "ok");
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(TransactionRecovery, ActiveTransactionAndSessionId) {
  marker(PluginTransactionState::Staged, false, "1-1", "demo");
  // A staged marker blocks its own plugin id, while another id next to it may go ahead.
  EXPECT_EQ(plugins::ensure_no_active_transaction(plugins_, "demo").error().text(),
            "Another installation transaction is already active for plugin demo");
  EXPECT_TRUE(plugins::ensure_no_active_transaction(plugins_, "other"));
  const std::string id = plugins::install_session_id();
  EXPECT_EQ(plugins::install_session_id(), id);
  EXPECT_TRUE(id.starts_with(std::to_string(::getpid()) + "-"));
}

}  // namespace
}  // namespace tx::plugin_test
