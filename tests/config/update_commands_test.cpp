/*
 * Runs the download, install and discard commands through the command dispatcher, against a
 * loopback HTTPS server and a scratch installation, and compares the replies, the channel messages
 * and the file on disk. A test typically publishes a package and registers its update with
 * offer(), then passes the returned rid to the commands. The three commands share one state that
 * holds the downloaded package, so an install succeeds only after a download of the same rid, and
 * the order of calls within a test matters. Each reply is flattened to one string, which lets a
 * single comparison cover both its outcome and its body.
 */
#include "config/update_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "config/update_client.h"
#include "app/dispatcher.h"
#include "loopback_https_server.h"
#include "shell/event_channel.h"
#include "test_support/app_fixture.h"
#include "test_support/temp_dir.h"
#include "update_signing.h"

namespace tx::config {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::LoopbackHttpsServer;
using test::ReplyLog;
using test::Route;

// The kind and the filled handler go together: the Async entries leave the first handler null, and
// the Sync entry kDiscard leaves the second one null.
constexpr core::CommandEntry kDownload{"download_tx_update", core::CommandKind::Async, nullptr,
                                       &handle_download_tx_update};
constexpr core::CommandEntry kInstall{"install_tx_update", core::CommandKind::Async, nullptr,
                                      &handle_install_tx_update};
constexpr core::CommandEntry kDiscard{"discard_tx_update", core::CommandKind::Sync,
                                      &handle_discard_tx_update, nullptr};

// A resource that is not an UpdateRelease, so that a rid can exist in the window's table and still
// name no update.
struct OtherResource final : shell::Resource {};

// The prefix keeps a success and an error with the same body from comparing equal.
std::string describe(const core::ReplyOutcome& outcome) {
  return (outcome.ok ? "ok " : "err ") + outcome.body;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch, not as an exception.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// GoogleTest builds a new fixture for each test, so the key, the folder, the server and the app's
// states start fresh and no package carries over from one test to the next.
class UpdateCommandsTest : public ::testing::Test {
 protected:
  // server_ can take the folder's path here because folder_ is declared, and so constructed,
  // before it.
  UpdateCommandsTest() : server_(folder_.path()) {
    std::filesystem::create_directories(installation());
    std::ofstream(executable(), std::ios::binary) << "old executable";
    std::filesystem::permissions(executable(), std::filesystem::perms(0755));

    UpdaterSettings settings;
    settings.pubkey = key_.public_key_base64();
    settings.ca_file = server_.certificate();
    settings.install_target = executable();
    // StalledDownloadKeepsNothing has to sit this window out, so its length adds directly to the
    // run time of the suite.
    settings.stall_window = 1s;
    // The doubled braces are placeholders filled in when the check runs: with version 0.9.60 on
    // Linux the request goes to /check/linux/, then the architecture, then /0.9.60.
    settings.endpoints = {server_.url("/check/{{target}}/{{arch}}/{{current_version}}")};
    registry_ = &fixture_.app().states().manage<operations::OperationRegistry>();
    resources_ = &fixture_.app().states().manage<shell::WindowResources>();
    // The settings are moved into the state here, so every field has to be filled in before this
    // line.
    state_ = &fixture_.app().states().manage<AppUpdateState>(std::move(settings));
  }

  std::filesystem::path installation() const { return folder_.path() / "installation"; }
  std::filesystem::path executable() const { return installation() / "tarvex"; }

  // Serves body at path and registers the update for it in the main window.
  shell::ResourceId offer(const std::string& path, Route route) {
    auto release = std::make_shared<UpdateRelease>();
    release->version = "1.0.0";
    release->url = server_.url(path);
    // Signs the body before the next line moves route away; taken after the move, the signature
    // would no longer be sure to cover the bytes that are served.
    release->signature = key_.signature_base64(test::bytes_of(route.body));
    server_.route(path, std::move(route));
    return resources_->table("main")->add(std::move(release));
  }

  // The one reply, as "ok {json}" or "err {text}".
  std::string run(const core::CommandEntry& entry, json::Value args, std::string window = "main") {
    ReplyLog log;
    auto invocation = fixture_.call(std::string(entry.name), std::move(args), log, window);
    core::run_command(fixture_.app(), entry, invocation);
    // An Async command may answer after run_command has returned, so the reply is waited for and
    // not read straight away.
    const auto outcomes = log.wait_for(1);
    EXPECT_EQ(outcomes.size(), 1u) << entry.name;
    // The count check above does not stop the function, so an empty list is handled here before
    // front() is called.
    return outcomes.empty() ? "no reply" : describe(outcomes.front());
  }

  // The id inside onEvent picks the channel that gets the progress messages. A test with several
  // downloads gives each its own number to keep their messages apart.
  std::string download(shell::ResourceId rid, std::uint32_t channel = 7) {
    return run(kDownload, {{"rid", rid}, {"onEvent", {{"id", channel}}}});
  }
  std::string install(shell::ResourceId rid) { return run(kInstall, {{"rid", rid}}); }
  std::string discard(shell::ResourceId rid) { return run(kDiscard, {{"rid", rid}}); }

  // The messages of one channel, each as the exact JSON text sent.
  std::vector<std::string> channel_messages(std::uint32_t channel) const {
    std::vector<std::string> messages;
    for (const auto& event : fixture_.shell().recorded_events()) {
      if (event.event != shell::kChannelMessageEvent) continue;
      // Messages go to the window that made the call, and the downloads here are started from
      // main.
      EXPECT_EQ(event.target, "main");
      const auto payload = json::Value::parse(event.payload_json);
      if (payload["id"] != channel) continue;
      // The index counts from 0 within each channel and has no gaps, so it must equal the number
      // of messages collected so far.
      EXPECT_EQ(payload["index"], messages.size());
      // Cuts the message out of the raw text, so that key order and spacing are compared as sent.
      // The marker is 10 characters long and the final 1 drops the payload's closing brace, which
      // works only while message is the last key: a payload ending in
      // "message":{"event":"Finished"}} yields {"event":"Finished"}.
      const auto at = event.payload_json.find(R"("message":)") + 10;
      messages.push_back(event.payload_json.substr(at, event.payload_json.size() - at - 1));
    }
    return messages;
  }

  // Declared first and therefore destroyed last, after the server and the app that work with paths
  // inside it.
  test::TempDir folder_;
  test::TestSigningKey key_;
  LoopbackHttpsServer server_;
  // Mutable so that the const channel_messages() can reach the shell's recorded events.
  mutable AppFixture fixture_;
  // This pointer and the two below are borrowed: the objects belong to the app's states inside
  // fixture_ and must not be deleted here.
  operations::OperationRegistry* registry_ = nullptr;
  shell::WindowResources* resources_ = nullptr;
  AppUpdateState* state_ = nullptr;
};

// A command that succeeds without a result replies with JSON null.
const std::string kNull = "ok null";
std::string failed(std::string_view text) { return "err " + std::string(text); }

TEST_F(UpdateCommandsTest, DownloadsStreamsProgressAndInstallsIntoTheInstallation) {
  const std::string body(10'000, 'N');
  const auto rid = offer("/pkg", {.body = body, .chunk_size = 4'000, .chunk_delay = 5ms});

  EXPECT_EQ(download(rid), kNull);
  const auto messages = channel_messages(7);
  // Started, at least one Progress and Finished. The exact number is left open because the
  // client's reads need not line up with the server's 4000-byte chunks.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(), R"({"event":"Started","data":{"contentLength":10000}})");
  EXPECT_EQ(messages.back(), R"({"event":"Finished"})");
  std::size_t total = 0;
  // Skips the first and last message, so only the Progress messages in between are added up;
  // however the body was split, their lengths must come to 10000.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    const auto message = json::Value::parse(messages[i]);
    EXPECT_EQ(message["event"], "Progress");
    total += message["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, body.size());

  EXPECT_EQ(install(rid), kNull);
  EXPECT_EQ(read_file(executable()), body);
  EXPECT_EQ(std::filesystem::status(executable()).permissions(), std::filesystem::perms(0755));
  // Only the executable remains: no temporary file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(installation()), {}), 1);
  // The installing flag must be down again after a success, just as the later tests require after
  // a refusal or a failure.
  EXPECT_FALSE(registry_->update_installing());
  // The package was used up.
  EXPECT_EQ(install(rid), failed("UPDATE_NOT_DOWNLOADED"));
}

// The whole road: the check registers the update, its rid downloads it.
TEST_F(UpdateCommandsTest, CheckRegistersTheUpdateItFound) {
  constexpr core::CommandEntry kCheck{"plugin:updater|check", core::CommandKind::Async, nullptr,
                                      &handle_check_for_update};
  const std::string package = "checked package";
  // Asked for at run time, so that the route below matches on whatever architecture the test is
  // built for.
  const auto arch = update_architecture();
  const std::string manifest = R"({"version":"2.0.0","url":")" + server_.url("/pkg") +
                               R"(","signature":")" +
                               key_.signature_base64(test::bytes_of(package)) + R"("})";
  // The route spells out the endpoint with its placeholders filled in; a wrong target,
  // architecture or version in the request would miss it.
  server_.route("/check/linux/" + arch + "/0.9.60", {.body = manifest});
  server_.route("/pkg", {.body = package});

  const auto answer = run(kCheck, json::Value::object());
  ASSERT_TRUE(answer.starts_with("ok {")) << answer;
  // Drops the three characters of the "ok " prefix, which leaves the JSON body.
  const auto found = json::Value::parse(answer.substr(3));
  EXPECT_EQ(found["version"], "2.0.0");
  EXPECT_EQ(found["currentVersion"], "0.9.60");
  EXPECT_EQ(download(found["rid"].get<shell::ResourceId>()), kNull);
  EXPECT_EQ(install(found["rid"].get<shell::ResourceId>()), kNull);
  EXPECT_EQ(read_file(executable()), package);
}

TEST_F(UpdateCommandsTest, OnlyTheMainWindowMayCall) {
  const auto rid = offer("/pkg", {.body = "x"});
  // "Main" differs from the permitted label only in case, so the comparison has to be
  // case-sensitive.
  for (const char* window : {"viewer-1", "player", "Main"}) {
    for (const auto* entry : {&kDownload, &kInstall, &kDiscard}) {
      // Not even the arguments are looked at.
      EXPECT_EQ(run(*entry, json::Value::object(), window), failed("UPDATE_WINDOW_NOT_ALLOWED"))
          << entry->name << " from " << window;
    }
  }
  // The refused calls left the update registered and the state free, so the main window can still
  // use it.
  EXPECT_EQ(download(rid), kNull);
}

TEST_F(UpdateCommandsTest, RefusesResourceIdsThatNameNoUpdate) {
  const auto other = resources_->table("main")->add(std::make_shared<OtherResource>());
  // Registered for another window only.
  resources_->table("viewer-1")->add(std::make_shared<UpdateRelease>());
  // Added second so that, should each table number its own entries, this rid does not coincide
  // with the one other received in the main table.
  const auto elsewhere = resources_->table("viewer-1")->add(std::make_shared<UpdateRelease>());
  // One rid of the wrong resource type, one that was not handed out, and one that belongs to
  // another window: all three get the same answer.
  for (const auto rid : {other, shell::ResourceId{99}, elsewhere}) {
    const auto text = "The resource id " + std::to_string(rid) + " is invalid.";
    EXPECT_EQ(download(rid), failed(text));
    EXPECT_EQ(install(rid), failed(text));
  }
}

TEST_F(UpdateCommandsTest, InstallWaitsForEveryOperationToEnd) {
  const auto rid = offer("/pkg", {.body = "new"});
  ASSERT_EQ(download(rid), kNull);
  {
    // The admission is held until the block ends, and it alone causes the two refusals inside.
    auto admission = operations::acquire_operation_admission(*registry_, "copy-1", "copy", 0);
    ASSERT_TRUE(admission);
    // Refused before the rid is even looked up.
    EXPECT_EQ(install(12345), failed("UPDATE_OPERATIONS_ACTIVE"));
    EXPECT_EQ(install(rid), failed("UPDATE_OPERATIONS_ACTIVE"));
  }
  // Renderer recovery blocks an install even with no operation admitted, and so does a closing
  // app. Each condition is undone before the next is set, which leaves every refusal with a single
  // cause.
  registry_->set_renderer_recovery(true);
  EXPECT_EQ(install(rid), failed("UPDATE_OPERATIONS_ACTIVE"));
  registry_->set_renderer_recovery(false);
  registry_->set_close_lifecycle(operations::CloseLifecycle::Closing);
  EXPECT_EQ(install(rid), failed("UPDATE_OPERATIONS_ACTIVE"));
  registry_->set_close_lifecycle(operations::CloseLifecycle::Open);

  // A refusal must neither leave the installing flag set nor touch the executable. The package
  // also survives the refusals, so the install below needs no second download.
  EXPECT_FALSE(registry_->update_installing());
  EXPECT_EQ(read_file(executable()), "old executable");
  EXPECT_EQ(install(rid), kNull);
  EXPECT_EQ(read_file(executable()), "new");
}

TEST_F(UpdateCommandsTest, FailedInstallKeepsThePackageForARetry) {
  const auto rid = offer("/pkg", {.body = "new"});
  // Registered but not downloaded: asking for it while the other package is held gives a mismatch,
  // not UPDATE_NOT_DOWNLOADED.
  const auto other_rid = offer("/other", {.body = "other"});
  EXPECT_EQ(install(rid), failed("UPDATE_NOT_DOWNLOADED"));
  ASSERT_EQ(download(rid), kNull);
  EXPECT_EQ(install(other_rid), failed("UPDATE_RESOURCE_MISMATCH"));

  // The installation went missing: nothing to replace.
  std::filesystem::rename(executable(), installation() / "moved-away");
  const auto refused = install(rid);
  EXPECT_EQ(refused, failed("The update could not be installed: No such file or directory "
                            "(os error 2)"));
  // The same text a second time shows that the package is still held; had the first failure
  // dropped it, the reply would be UPDATE_NOT_DOWNLOADED.
  EXPECT_EQ(install(rid), refused);
  EXPECT_FALSE(registry_->update_installing());

  std::filesystem::rename(installation() / "moved-away", executable());
  EXPECT_EQ(install(rid), kNull);
  EXPECT_EQ(read_file(executable()), "new");
}

TEST_F(UpdateCommandsTest, DiscardDropsOnlyTheMatchingPackage) {
  const auto rid = offer("/pkg", {.body = "new"});
  // Discarding with nothing held is a success, and so is discarding a rid that does not match. The
  // reply therefore does not tell whether a package was dropped.
  EXPECT_EQ(discard(rid), kNull);
  ASSERT_EQ(download(rid), kNull);
  EXPECT_EQ(discard(rid + 1), kNull);
  EXPECT_EQ(discard(rid), kNull);
  EXPECT_EQ(install(rid), failed("UPDATE_NOT_DOWNLOADED"));
  // The update itself stays registered.
  EXPECT_NE(resources_->table("main")->find(rid), nullptr);
}

TEST_F(UpdateCommandsTest, ADownloadExcludesEveryOtherStepAndStartsFromNothing) {
  const auto kept_rid = offer("/kept", {.body = "kept"});
  ASSERT_EQ(download(kept_rid), kNull);

  // The server sends 1000 of the 20000 bytes and then holds the rest until release_stalls(), which
  // keeps the download running while the other commands are tried.
  const auto rid =
      offer("/held", {.body = std::string(20'000, 'h'), .chunk_size = 1'000, .stall_after = 1'000});
  // run() would block until the download ended, so the command is started by hand with its own
  // log.
  ReplyLog running;
  auto invocation =
      fixture_.call("download_tx_update", {{"rid", rid}, {"onEvent", {{"id", 9}}}}, running);
  core::run_command(fixture_.app(), kDownload, invocation);
  // Waits up to 500 times 10 ms, or 5 seconds, for the first message on channel 9. Only then is it
  // certain that the download has begun and the replies below are not a matter of timing.
  for (int i = 0; i < 500 && channel_messages(9).empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(channel_messages(9).empty());

  EXPECT_EQ(download(kept_rid), failed("UPDATE_BUSY"));
  EXPECT_EQ(install(rid), failed("UPDATE_BUSY"));
  EXPECT_EQ(discard(rid), failed("UPDATE_BUSY"));

  // The server hangs up in the middle of the body.
  server_.release_stalls();
  const auto outcomes = running.wait_for(1);
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(describe(outcomes[0]), failed("UPDATE_DOWNLOAD_INTERRUPTED"));
  // An interrupted body must not end with Finished, or the page would take a partial package for a
  // whole one.
  EXPECT_NE(channel_messages(9).back(), R"({"event":"Finished"})");
  // The earlier package went when this download began.
  EXPECT_EQ(install(kept_rid), failed("UPDATE_NOT_DOWNLOADED"));
}

TEST_F(UpdateCommandsTest, StalledDownloadKeepsNothing) {
  const auto rid = offer("/stalled", {.body = "never sent", .stall_after = 0});
  EXPECT_EQ(download(rid), failed("UPDATE_DOWNLOAD_STALLED"));
  // No body byte arrived, so not even Started was sent.
  EXPECT_TRUE(channel_messages(7).empty());
  EXPECT_EQ(install(rid), failed("UPDATE_NOT_DOWNLOADED"));
  // Lets the held response go before the fixture is torn down.
  server_.release_stalls();
}

TEST_F(UpdateCommandsTest, MessagesOfEmptyAndUnannouncedPackages) {
  const auto empty = offer("/empty", {.body = ""});
  EXPECT_EQ(download(empty, 1), kNull);
  // Started goes out only once body bytes arrive, so an empty package produces Finished alone.
  EXPECT_EQ(channel_messages(1), std::vector<std::string>{R"({"event":"Finished"})"});

  const auto unannounced = offer("/unannounced", {.body = "abc", .announce_length = false});
  EXPECT_EQ(download(unannounced, 2), kNull);
  const auto messages = channel_messages(2);
  // Without an announced length the sequence stays the same, but contentLength is null, so a
  // reader of these messages must cope with an unknown total.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(messages[1], R"({"event":"Progress","data":{"chunkLength":3}})");
}

TEST_F(UpdateCommandsTest, PackageFailingItsSignatureIsNeverKept) {
  // Built by hand because offer() signs the very bytes it serves, while this test needs a
  // signature over different ones.
  auto release = std::make_shared<UpdateRelease>();
  release->url = server_.url("/forged");
  release->signature = key_.signature_base64(test::bytes_of("genuine"));
  server_.route("/forged", {.body = "forged"});
  const auto rid = resources_->table("main")->add(release);
  EXPECT_EQ(download(rid), failed("The update package signature is invalid."));
  EXPECT_EQ(install(rid), failed("UPDATE_NOT_DOWNLOADED"));
  EXPECT_EQ(read_file(executable()), "old executable");
}

TEST_F(UpdateCommandsTest, BrokenStateRefusesEveryCommand) {
  const auto rid = offer("/pkg", {.body = "new"});
  // An exception that leaves the locked callback marks the state as unusable. Catching it here
  // does not undo that, so each command afterwards is refused.
  EXPECT_THROW(state_->locked([](AppUpdateSlot&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_EQ(download(rid), failed("UPDATE_STATE_UNAVAILABLE"));
  EXPECT_EQ(install(rid), failed("UPDATE_STATE_UNAVAILABLE"));
  EXPECT_EQ(discard(rid), failed("UPDATE_STATE_UNAVAILABLE"));
  // Even when the state cannot be used, the refused install leaves the installing flag down.
  EXPECT_FALSE(registry_->update_installing());
}

}  // namespace
}  // namespace tx::config
