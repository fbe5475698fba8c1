/*
 * Drives the settings commands end to end against a temporary config folder and checks replies,
 * files on disk, open recovery issues and emitted events. A fixture call looks up its command in a
 * small table, builds an invocation for a named window, lets the dispatcher run it and waits for
 * the reply. Files are planted directly to imitate damage, then read back to see what the commands
 * did to them. Recovery issues and events live in the app fixture, so they build up within one
 * test and the order of calls in a test matters. Two tests skip the dispatcher and call the store
 * functions directly.
 */
#include "config/settings_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "config/config_recovery_state.h"
#include "config/config_store.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "json/json.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"

namespace tx::core {
// Lets the tests compare whole replies.
bool operator==(const ReplyOutcome& a, const ReplyOutcome& b) {
  return a.ok == b.ok && a.body == b.body;
}
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyOutcome. A failed comparison then prints, for example, "err CONFIG_RECOVERY_REQUIRED"
// instead of raw bytes.
void PrintTo(const ReplyOutcome& o, std::ostream* out) {
  *out << (o.ok ? "ok " : "err ") << o.body;
}
}  // namespace tx::core

namespace tx::config {
namespace {

namespace fs = std::filesystem;
using Outcome = core::ReplyOutcome;

// A Sync entry carries its handler in the third slot and an Async entry in the fourth, with
// nullptr in the other. The handler slot has to agree with the kind.
constexpr std::array kEntries = {
    core::CommandEntry{"load_settings", core::CommandKind::Sync, &handle_load_settings, nullptr},
    core::CommandEntry{"save_settings", core::CommandKind::Async, nullptr, &handle_save_settings},
    core::CommandEntry{"config_recovery_issues", core::CommandKind::Sync,
                       &handle_config_recovery_issues, nullptr},
    core::CommandEntry{"resolve_config_recovery", core::CommandKind::Sync,
                       &handle_resolve_config_recovery, nullptr},
};

// Binary mode keeps the planted bytes exact, and the stream closes on return, so the file is
// complete before a command reads it.
void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that can't be opened gives an empty string, the same as an empty file. Tests that care
// about absence therefore ask fs::exists.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t damaged_copy_count(const fs::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The bool from the comparison adds 0 or 1. Only direct children of the folder are looked at.
    count += entry.path().filename().string().find(".damaged-") != std::string::npos;
  }
  return count;
}

// A load reply is a JSON string holding the document text, not the document itself, so the text {}
// is expected as "{}" with its quotes.
std::string json_string(std::string_view text) { return json::Value(std::string(text)).dump(); }

class SettingsCommandsTest : public ::testing::Test {
 protected:
  // dir_ is declared before fixture_, so the folder exists when the options are built from it and
  // outlives the app on teardown. Swapping the two members would read an unconstructed folder.
  SettingsCommandsTest() : fixture_(options_for(dir_)) {
    registry_ = &fixture_.app().states().manage<operations::OperationRegistry>();
    recovery_ = &fixture_.app().states().manage<ConfigRecoveryState>();
  }

  static core::AppOptions options_for(const test::TempDir& dir) {
    core::AppOptions options;
    options.config_dir.override_dir = dir.path();
    return options;
  }

  // Runs one command as the given window and blocks until its reply is logged, which lets Sync and
  // Async commands be tested alike. The command must name a row of kEntries, because the found
  // iterator is dereferenced directly.
  Outcome run(std::string_view command, json::Value args, std::string window = "main") {
    const auto* entry = std::find_if(kEntries.begin(), kEntries.end(),
                                     [&](const auto& e) { return e.name == command; });
    test::ReplyLog log;
    auto invocation = fixture_.call(std::string(command), std::move(args), log, std::move(window));
    core::run_command(fixture_.app(), *entry, invocation);
    const auto outcomes = log.wait_for(1);
    EXPECT_EQ(outcomes.size(), 1u);
    // EXPECT_EQ doesn't stop the test, so an empty log needs a stand-by outcome here rather than a
    // read of outcomes[0].
    return outcomes.empty() ? Outcome{false, "no reply"} : outcomes[0];
  }

  // Without a key the argument is left out altogether rather than sent as null. The commands then
  // use the main settings store, settings.json.
  Outcome load(std::optional<std::string> key, std::string window = "main") {
    json::Value args = json::Value::object();
    if (key) args["key"] = *key;
    return run("load_settings", std::move(args), std::move(window));
  }

  // base is the content the writer loaded earlier. It is sent only when given, so a test can tell
  // a save without a baseline from one with an empty baseline.
  Outcome save(std::optional<std::string> key, std::string content,
               std::optional<std::string> base = std::nullopt, std::string window = "main") {
    json::Value args{{"content", content}};
    if (key) args["key"] = *key;
    if (base) args["baseContent"] = *base;
    return run("save_settings", std::move(args), std::move(window));
  }

  Outcome resolve(std::string key, std::string action) {
    return run("resolve_config_recovery", json::Value{{"key", key}, {"action", action}});
  }

  std::string issues() { return run("config_recovery_issues", json::Value::object()).body; }
  std::size_t events() { return fixture_.shell().recorded_events().size(); }
  fs::path file(std::string_view name) const { return dir_.path() / name; }

  test::TempDir dir_;
  test::AppFixture fixture_;
  operations::OperationRegistry* registry_ = nullptr;
  ConfigRecoveryState* recovery_ = nullptr;
};

// The reply of a command that succeeds but has no result to hand back.
const Outcome kNull{true, "null"};

TEST_F(SettingsCommandsTest, LoadingNothingGivesAnEmptyDocumentQuietly) {
  EXPECT_EQ(load(std::nullopt), (Outcome{true, json_string("{}")}));
  EXPECT_EQ(issues(), "[]");
  EXPECT_EQ(events(), 0u);
  // Loading a missing store must not create it.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SettingsCommandsTest, LoadRestoresADamagedStoreAndReportsIt) {
  // The store is cut off in mid-object, while the backup is valid and has extra spaces. The spaces
  // show that the text is restored byte for byte, not parsed and written again.
  put(file("panels.json"), "{\"left\":");
  put(file("panels.json.bak"), "{ \"left\": \"/home\" }");

  EXPECT_EQ(load("tx-panels"), (Outcome{true, json_string("{ \"left\": \"/home\" }")}));
  EXPECT_EQ(issues(), R"([{"key":"tx-panels","recovered":true,"temporary":false}])");
  const auto emitted = fixture_.shell().recorded_events();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "config-recovery-changed");
  EXPECT_EQ(emitted[0].target, std::optional<std::string>("main"));
  EXPECT_EQ(emitted[0].payload_json, "null");
  EXPECT_EQ(damaged_copy_count(dir_.path()), 1u);
  EXPECT_EQ(contents(file("panels.json")), "{ \"left\": \"/home\" }");

  // The store is clean now: same text, nothing new recorded or sent.
  EXPECT_EQ(load("tx-panels"), (Outcome{true, json_string("{ \"left\": \"/home\" }")}));
  EXPECT_EQ(events(), 1u);
  // A restored store may be saved at once; its issue stays until acknowledged.
  EXPECT_EQ(save("tx-panels", "{\"left\":\"/tmp\"}"), kNull);
  EXPECT_EQ(resolve("tx-panels", "acknowledge"), kNull);
  EXPECT_EQ(issues(), "[]");
}

TEST_F(SettingsCommandsTest, AStoreWithoutValidBackupIsRefusedUntilReset) {
  // A file of nothing but whitespace counts as damaged, unlike a missing file, which loads as {}.
  put(file("views.json"), "  \n");
  const Outcome required{false, "CONFIG_RECOVERY_REQUIRED"};

  EXPECT_EQ(load("view-store"), required);
  EXPECT_EQ(issues(), R"([{"key":"view-store","recovered":false,"temporary":false}])");
  EXPECT_EQ(save("view-store", "{}"), required);
  // Acknowledging fits only an issue with recovered set to true. Here nothing was restored, so the
  // action is refused and the issue stays open.
  EXPECT_EQ(resolve("view-store", "acknowledge"),
            (Outcome{false, "Invalid configuration recovery action"}));
  // The file on disk hasn't changed, so another attempt ends with the same error.
  EXPECT_EQ(resolve("view-store", "retry"), required);
  EXPECT_EQ(resolve("view-store", "reset"), kNull);

  EXPECT_EQ(issues(), "[]");
  EXPECT_EQ(contents(file("views.json")), "{}");
  // Reset starts the store afresh with {} and leaves no backup beside it. The damaged bytes
  // survive as the single damaged copy counted below.
  EXPECT_FALSE(fs::exists(file("views.json.bak")));
  EXPECT_EQ(damaged_copy_count(dir_.path()), 1u);
  EXPECT_EQ(save("view-store", "{\"a\":1}"), kNull);
}

TEST_F(SettingsCommandsTest, ResetKeepsStoreAndBackupAsDamagedCopies) {
  put(file("scripts.json"), "{");
  put(file("scripts.json.bak"), "[");
  EXPECT_FALSE(load("tx-scripts").ok);
  EXPECT_EQ(resolve("tx-scripts", "reset"), kNull);
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const std::string name = entry.path().filename().string();
    if (const auto at = name.find("damaged-"); at != std::string::npos) {
      // Cuts off whatever follows the marker, since that part varies. "damaged-" has 8 characters,
      // so at + 8 keeps the name up to and including its hyphen.
      copies.push_back(name.substr(0, at + 8));
    }
  }
  // Directory iteration has no fixed order. After sorting, the copy of the backup comes first,
  // because 'b' in ".bak" sorts before 'd' in ".damaged-".
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies,
            (std::vector<std::string>{"scripts.json.bak.damaged-", "scripts.json.damaged-"}));
  EXPECT_EQ(contents(file("scripts.json")), "{}");
}

TEST_F(SettingsCommandsTest, TemporaryUseBlocksSavesUntilRetrySucceeds) {
  put(file("profiles.json.bak"), "[1]");  // the store itself was deleted by hand
  EXPECT_EQ(load("tx-profiles"), (Outcome{true, json_string("[1]")}));
  // Temporary use keeps the issue open and sets its flag. The save below is refused even though
  // the loaded text was valid.
  EXPECT_EQ(resolve("tx-profiles", "temporary"), kNull);
  EXPECT_EQ(issues(), R"([{"key":"tx-profiles","recovered":true,"temporary":true}])");
  EXPECT_EQ(save("tx-profiles", "[2]"), (Outcome{false, "CONFIG_RECOVERY_REQUIRED"}));
  EXPECT_EQ(resolve("tx-profiles", "retry"), kNull);
  EXPECT_EQ(save("tx-profiles", "[2]"), kNull);
  EXPECT_EQ(contents(file("profiles.json")), "[2]");
}

TEST_F(SettingsCommandsTest, ResolveRefusesWhatItCannotDo) {
  // No load has failed yet, so a known key with no open issue gets a different error from an
  // unknown key.
  EXPECT_EQ(resolve("tx-panels", "retry"), (Outcome{false, "No configuration recovery pending"}));
  EXPECT_EQ(resolve("nope", "retry"), (Outcome{false, "Unknown settings store key: nope"}));
  put(file("panels.json"), "{");
  EXPECT_FALSE(load("tx-panels").ok);
  // Action names are matched with their case, so "Retry" isn't "retry". The refusal leaves the
  // issue as it was, and the next call still finds it.
  EXPECT_EQ(resolve("tx-panels", "Retry"),
            (Outcome{false, "Invalid configuration recovery action"}));
  EXPECT_EQ(resolve("tx-panels", "retry"), (Outcome{false, "CONFIG_RECOVERY_REQUIRED"}));
  EXPECT_EQ(issues(), R"([{"key":"tx-panels","recovered":false,"temporary":false}])");
}

TEST_F(SettingsCommandsTest, RefusedMainWindowSaveRecordsAnIssue) {
  put(file("settings.json"), "{");
  // No load came first, so it is the save itself that finds the damaged store, records the issue
  // and sends the event.
  EXPECT_EQ(save("tx-settings", R"({"state":{}})", "{}"),
            (Outcome{false, "CONFIG_RECOVERY_REQUIRED"}));
  EXPECT_EQ(issues(), R"([{"key":"tx-settings","recovered":false,"temporary":false}])");
  EXPECT_EQ(events(), 1u);
  // A save without a key is the same store and the same issue.
  EXPECT_EQ(save(std::nullopt, "{}"), (Outcome{false, "CONFIG_RECOVERY_REQUIRED"}));
  EXPECT_EQ(events(), 1u);  // refused by the open issue before any file was touched
}

TEST_F(SettingsCommandsTest, BlankContentDeletesTheStoreAndItsBackup) {
  EXPECT_EQ(save("tx-panels", "{\"a\":1}"), kNull);
  EXPECT_EQ(save("tx-panels", "{\"a\":2}"), kNull);
  // Makes sure a backup really exists before the blank save. Otherwise the last check would pass
  // without anything having been deleted.
  ASSERT_TRUE(fs::exists(file("panels.json.bak")));
  EXPECT_EQ(save("tx-panels", "   "), kNull);
  EXPECT_FALSE(fs::exists(file("panels.json")));
  EXPECT_FALSE(fs::exists(file("panels.json.bak")));
}

TEST_F(SettingsCommandsTest, MainWindowSettingsSavesMergeThreeWays) {
  const std::string loaded = R"({"state":{"x":1,"y":1},"version":1})";
  ASSERT_EQ(save(std::nullopt, loaded), kNull);  // no key: written verbatim, no merge
  EXPECT_EQ(contents(file("settings.json")), loaded);

  // Two writers that loaded the same content change different settings.
  EXPECT_EQ(save("tx-settings", R"({"state":{"x":2,"y":1},"version":1})", loaded), kNull);
  // This writer's x is 1, as in its base, so it made no change there and the stored 2 stays. Its y
  // went from 1 to 3 while the stored y is still 1, so the 3 is taken.
  EXPECT_EQ(save("tx-settings", R"({"state":{"x":1,"y":3},"version":1})", loaded), kNull);
  EXPECT_EQ(contents(file("settings.json")), R"({"state":{"x":2,"y":3},"version":1})");
  // A third, from the same old content, changes x again.
  EXPECT_EQ(save("tx-settings", R"({"state":{"x":5,"y":1},"version":1})", loaded),
            (Outcome{false, "CONFIG_CONCURRENT_CHANGE"}));
  // Without a base every changed setting looks concurrently changed.
  EXPECT_EQ(save("tx-settings", R"({"state":{"x":9}})"),
            (Outcome{false, "CONFIG_CONCURRENT_CHANGE"}));
  EXPECT_EQ(contents(file("settings.json")), R"({"state":{"x":2,"y":3},"version":1})");
  // A conflict is reported to the writer alone. It leaves the file untouched and isn't a recovery
  // issue.
  EXPECT_EQ(issues(), "[]");
}

// Every writer changes its own setting against the same loaded content at
// the same time; the locks must turn that into merges, never lost updates.
TEST(SaveSettingsVersioned, ConcurrentWritersAllLand) {
  test::TempDir dir;
  const fs::path store = dir.path() / "settings.json";
  const std::string loaded = R"({"state":{"s0":0,"s1":0,"s2":0,"s3":0,"s4":0,"s5":0}})";
  ASSERT_TRUE(write_config_json_locked(store, loaded).has_value());
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    // i is captured by value because the loop changes it while threads run. The rest is captured
    // by reference, which holds because all writers are joined before those locals go away.
    writers.emplace_back([&, i] {
      json::Value incoming = json::parse_value(loaded);
      incoming["state"][fmt::format("s{}", i)] = i + 1;
      if (!save_settings_versioned(store, incoming.dump(), loaded)) ++failures;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  // Writer i sets s0 to s5 to i + 1, so the values run from 1 to 6. A lost update would leave a 0
  // behind.
  EXPECT_EQ(contents(store), R"({"state":{"s0":1,"s1":2,"s2":3,"s3":4,"s4":5,"s5":6}})");
}

TEST_F(SettingsCommandsTest, ViewerWindowsSeeAndChangeOnlyTheirSettings) {
  const std::string stored =
      "{\"state\": {\"theme\": \"dark\", \"lastFolder\": \"/home\", \"quickViewZoom\": \"fit\","
      " \"imageViewerZoom\": 1}, \"version\": 3}";
  ASSERT_EQ(save(std::nullopt, stored), kNull);
  put(file("typography.json"), "{ \"font\": \"x\" }");
  const std::string viewer = "viewer-12";

  // The viewer gets a filtered document that is written out again, with sorted keys and no spaces,
  // and without lastFolder. The main window below gets the stored text unchanged.
  EXPECT_EQ(load("tx-settings", viewer),
            (Outcome{true, json_string(R"({"state":{"imageViewerZoom":1,"quickViewZoom":"fit",)"
                                       R"("theme":"dark"},"version":3})")}));
  EXPECT_EQ(load("tx-settings"), (Outcome{true, json_string(stored)}));
  EXPECT_EQ(load("tx-typography", viewer), (Outcome{true, json_string("{ \"font\": \"x\" }")}));
  // A missing key is denied to a viewer although it means the same store as "tx-settings". A
  // viewer has to name the store.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(), std::optional<std::string>("tx-panels")}) {
    EXPECT_EQ(load(key, viewer), (Outcome{false, "Viewer settings store denied"}));
    EXPECT_EQ(save(key, "{}", std::nullopt, viewer),
              (Outcome{false, "Viewer settings write denied"}));
  }

  // Only "imageViewer…" of the same kind is taken; "theme" and the string-valued
  // "quickViewZoom" keep their stored values.
  EXPECT_EQ(save("tx-settings",
                 R"({"state":{"theme":"light","quickViewZoom":2,"imageViewerZoom":4},"version":9})",
                 std::nullopt, viewer),
            kNull);
  // lastFolder survives although the viewer was never shown it, because the save merges into the
  // stored document instead of replacing it. The version stays 3, not the 9 that was sent.
  EXPECT_EQ(contents(file("settings.json")),
            R"({"state":{"imageViewerZoom":4,"lastFolder":"/home","quickViewZoom":"fit",)"
            R"("theme":"dark"},"version":3})");
}

TEST_F(SettingsCommandsTest, RefusedAdmissionEndsEveryCommand) {
  registry_->set_close_lifecycle(operations::CloseLifecycle::Committed);
  const Outcome closing{false, "Application is closing"};
  EXPECT_EQ(load("tx-panels"), closing);
  EXPECT_EQ(save("tx-panels", "{}"), closing);
  // With no issue open this would normally answer "No configuration recovery pending". Getting the
  // closing error shows that admission is checked first.
  EXPECT_EQ(resolve("tx-panels", "retry"), closing);
  EXPECT_EQ(issues(), "[]");  // needs no admission
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(SettingsCommandsTest, NativeReadsRecordIssuesWithoutAnEvent) {
  put(file("profiles.json"), "oops");
  put(file("profiles.json.bak"), "{\"p\":1}");
  // This reader returns the plain document text, not a JSON string as the load command does. It
  // restores from the backup and records the issue, but sends no event.
  EXPECT_EQ(read_config_document(fixture_.app(), "tx-profiles").value(), "{\"p\":1}");
  EXPECT_EQ(read_config_document(fixture_.app(), "tx-typography").value(), "{}");
  EXPECT_EQ(read_config_document(fixture_.app(), "x").error().text(),
            "Unknown settings store key: x");
  EXPECT_EQ(issues(), R"([{"key":"tx-profiles","recovered":true,"temporary":false}])");
  EXPECT_EQ(events(), 0u);
}

// Uses a bare app fixture because the constructor of SettingsCommandsTest already creates the
// registry and the recovery state.
TEST(ReadConfigDocument, WorksBeforeTheStatesExist) {
  test::TempDir dir;
  core::AppOptions options;
  options.config_dir.override_dir = dir.path();
  test::AppFixture fixture(options);
  put(dir.path() / "settings.json", "{");
  EXPECT_EQ(read_config_document(fixture.app(), std::nullopt).error().text(),
            "CONFIG_RECOVERY_REQUIRED");
  // Once the file is valid, the next read succeeds, so the earlier failure doesn't linger when
  // there is no recovery state. The two reads also show that no key and "tx-settings" mean the
  // same file.
  put(dir.path() / "settings.json", "{\"state\":{}}");
  EXPECT_EQ(read_config_document(fixture.app(), "tx-settings").value(), "{\"state\":{}}");
}

}  // namespace
}  // namespace tx::config
