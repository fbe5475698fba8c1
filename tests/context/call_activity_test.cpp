/*
 * Checks how recording programs are found and reported, first against a scripted sound system and
 * then against a real PulseAudio server. The scripted tests fill in a probe, run the collector
 * over it and compare one string, which is either the JSON answer or the error text. The command
 * tests go through the application fixture instead, so they also cover the lookup of the command
 * and its check of the calling window. Those tests steer the sound client through environment
 * variables, which have to be set before the server or the command runs.
 */
#include "context/call_activity.h"

#include <gtest/gtest.h>

#include <map>

#include "app/command_table.h"
#include "json/json.h"
#include "remote/support/network_daemons.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::context {
namespace {

// A sound system as a script: what each step answers.
class ScriptedProbe final : public AudioSessionProbe {
 public:
  bool reachable = true;
  std::optional<std::size_t> endpoint_count = 1;  // none: the listing fails
  std::map<std::uint32_t, std::vector<AudioSession>> sessions_of;  // missing: listing fails
  std::map<std::uint32_t, std::string> images;  // missing: the process cannot be read

  Result<void> connect() override {
    if (!reachable) return fail_text(ErrorKind::Unsupported, "down");
    return {};
  }
  Result<std::vector<AudioEndpoint>> endpoints() override {
    if (!endpoint_count) return fail_text(ErrorKind::Io, "no list");
    std::vector<AudioEndpoint> out;
    // The index equals the position, and it is the key under which sessions_of is searched. An
    // index without an entry there fails, while an entry with an empty list is an endpoint that
    // answers and has no sessions.
    for (std::uint32_t i = 0; i < *endpoint_count; ++i) out.push_back({i});
    return out;
  }
  Result<std::vector<AudioSession>> sessions(const AudioEndpoint& endpoint) override {
    const auto found = sessions_of.find(endpoint.index);
    if (found == sessions_of.end()) return fail_text(ErrorKind::Io, "no sessions");
    return found->second;
  }
  Result<std::string> image_name(std::uint32_t pid) override {
    // Counted before the lookup, so a process that turns out to be unreadable counts as opened
    // too.
    ++opened;
    const auto found = images.find(pid);
    if (found == images.end()) return fail_text(ErrorKind::Denied, "denied");
    return found->second;
  }
  int opened = 0;
};

// Folds success and failure into one string, so that a test can compare either with a single
// expectation.
std::string outcome(ScriptedProbe& probe) {
  auto activity = collect_call_activity(probe);
  if (!activity) return activity.error().text();
  return json::to_text(*activity);
}

AudioSession active(std::uint32_t pid) { return {.active = true, .process_id = pid}; }

// The whole name has to match: "xchrome" and "my-slack" contain a known name but are refused, and
// so is "chrome.exe.bak". The S in the last "ＳLACK" is a full-width letter outside ASCII, so
// folding leaves it alone and nothing matches.
TEST(CallApplications, NamesMatchWholeAfterFoldingAsciiCapitals) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"teams.exe", "teams"}, {"MS-Teams.EXE", "teams"}, {"teams-for-linux", "teams"},
      {"slack", "slack"},     {"Slack.exe", "slack"},     {"CHROME.EXE", "browser"},
      {"firefox-esr", "browser"}, {"vivaldi-bin", "browser"}, {"chromium", "browser"},
      {"xchrome", std::nullopt}, {"chrome.exe.bak", std::nullopt}, {"my-slack", std::nullopt},
      {"ＳLACK", std::nullopt}, {"", std::nullopt}, {"pacat", std::nullopt}};
  for (const auto& [name, category] : cases) {
    EXPECT_EQ(classify_call_application(name), category) << name;
  }
}

TEST(CallActivityProbe, ReportsCategoriesOnceSortedAndMarksWhatItCouldNotSee) {
  ScriptedProbe probe;
  // No endpoints is a successful listing, unlike std::nullopt, so the answer is empty but
  // complete.
  probe.endpoint_count = 0;
  EXPECT_EQ(outcome(probe), R"({"supported":true,"complete":true,"sources":[]})");

  probe.endpoint_count = 2;
  // Processes 2 and 3 on this endpoint and 6 on the next one all map to "teams", which must still
  // appear once. Process 5 is also a teams program, but its session is paused.
  probe.sessions_of[0] = {active(1), active(2), active(3), active(4), {.active = false, .process_id = 5},
                          active(0)};
  probe.sessions_of[1] = {active(6), active(7)};
  probe.images = {{1, "slack"}, {2, "teams.exe"}, {3, "ms-teams.exe"}, {4, "CHROME.EXE"},
                  {5, "teams.exe"}, {6, "teams"}};
  // Process 7 cannot be read: the rest is still reported, marked incomplete.
  EXPECT_EQ(outcome(probe), R"({"supported":true,"complete":false,"sources":["browser","slack","teams"]})");
  // The six are processes 1 to 4 from the first endpoint and 6 and 7 from the second, with the
  // failed attempt on 7 included.
  EXPECT_EQ(probe.opened, 6);  // neither the paused session nor process 0 was opened

  // Process 5 is now active and alone gives "teams", while the paused process 2 gives nothing.
  // With process 7 gone, the answer is complete again.
  probe.sessions_of[1] = {active(5)};
  probe.sessions_of[0] = {{.active = false, .process_id = 2}, active(0)};
  EXPECT_EQ(outcome(probe), R"({"supported":true,"complete":true,"sources":["teams"]})");
}

TEST(CallActivityProbe, AnEndpointThatFailsOrHasTooManySessionsIsSkipped) {
  ScriptedProbe probe;
  probe.endpoint_count = 3;
  // One session more than an endpoint may have: the endpoint is dropped as a whole, so "slack" is
  // missing rather than read from the first 512. Endpoint 1 has no entry and fails to list.
  // Endpoint 2 is still read after both.
  probe.sessions_of[0] = std::vector<AudioSession>(513, active(1));
  probe.sessions_of[2] = {active(2)};
  probe.images = {{1, "slack"}, {2, "firefox"}};
  EXPECT_EQ(outcome(probe), R"({"supported":true,"complete":false,"sources":["browser"]})");
  // Exactly 512 sessions are accepted, and endpoint 1 now answers with an empty list, so nothing
  // is left that would mark the answer incomplete.
  probe.sessions_of[0] = std::vector<AudioSession>(512, active(1));
  probe.sessions_of[1] = {};
  EXPECT_EQ(outcome(probe), R"({"supported":true,"complete":true,"sources":["browser","slack"]})");
}

TEST(CallActivityProbe, FailsWhenNothingCanBeInspected) {
  ScriptedProbe probe;
  probe.endpoint_count = 64;
  for (std::uint32_t i = 0; i < 64; ++i) probe.sessions_of[i] = {};
  EXPECT_EQ(outcome(probe), R"({"supported":true,"complete":true,"sources":[]})");
  // One endpoint over the limit fails the whole call, whereas an endpoint that merely cannot be
  // listed only clears "complete".
  probe.endpoint_count = 65;
  EXPECT_EQ(outcome(probe), "Too many audio endpoints");
  probe.endpoint_count = std::nullopt;
  EXPECT_EQ(outcome(probe), "Audio capture endpoints unavailable");
  // The endpoint listing is still set to fail here, so this text also shows that the connection is
  // tried first and that its error wins.
  probe.reachable = false;
  EXPECT_EQ(outcome(probe), "Audio session inspection unavailable");
}

// A PulseAudio server of the test's own, on a socket in a temporary folder,
// with one capture source that records silence.
class PrivateSoundServer {
 public:
  // Members are initialised in the order of their declaration, so the socket path and the three
  // overrides are in place when the daemon starts and inherits the environment.
  explicit PrivateSoundServer(const std::filesystem::path& folder)
      : socket_(folder / "native"),
        // Its cookie, state and runtime files go to the test's folder.
        home_("HOME", folder.string()),
        runtime_("XDG_RUNTIME_DIR", folder.string()),
        config_("XDG_CONFIG_HOME", (folder / "config").string()),
        daemon_({"pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                 "--log-target=stderr", "-v",
                 "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string(),
                 "-L", "module-null-source source_name=tx_test_microphone"},
                folder / "pulseaudio.log") {
    // Without this wait a client could try the socket before the server listens on it.
    daemon_.wait_for_log("Daemon startup complete", "the test's PulseAudio to start");
  }
  std::string address() const { return "unix:" + socket_.string(); }

 private:
  std::filesystem::path socket_;
  test::EnvironmentOverride home_;
  test::EnvironmentOverride runtime_;
  test::EnvironmentOverride config_;
  // Has to stay the last member: it is built from socket_, needs the overrides in force when it
  // starts, and is destroyed before they are.
  test::DaemonProcess daemon_;
};

// A recorder started under another program's name, so that the sound server
// ties its session to that name.
class Recorder {
 public:
  // Program copy and log file are both named after the recorder, so recorders that share a folder
  // need different names.
  Recorder(const std::filesystem::path& folder, const std::string& name, const std::string& server)
      : daemon_({copy_of_pacat(folder, name), "--record", "--device=tx_test_microphone",
                 "--server=" + server, "--verbose", "--file-format=wav", "/dev/null"},
                folder / (name + ".log")) {
    // The command under test looks at the sessions of one moment, so the recording stream must
    // exist before the constructor returns.
    daemon_.wait_for_log("Stream successfully created", "the recorder named " + name);
  }

 private:
  // Static because it runs while daemon_ is still being initialised, when no complete object
  // exists yet.
  static std::string copy_of_pacat(const std::filesystem::path& folder, const std::string& name) {
    // Comes before the copy, since copy_file throws when its source does not exist.
    test::require_program("pacat");
    const auto copy = folder / name;
    std::filesystem::copy_file("/usr/bin/pacat", copy, std::filesystem::copy_options::overwrite_existing);
    return copy.string();
  }
  test::DaemonProcess daemon_;
};

TEST(CallActivityCommand, SeesRecordingProgramsOfARealSoundServer) {
  test::TempDir folder;
  PrivateSoundServer server(folder.path());
  // Directs the command to the private server, so that programs recording on the host cannot
  // change the expected answers.
  test::EnvironmentOverride address("PULSE_SERVER", server.address());
  test::AppFixture app;
  EXPECT_EQ(app.run("get_local_call_activity"), R"(ok {"supported":true,"complete":true,"sources":[]})");
  Recorder browser(folder.path(), "firefox", server.address());
  EXPECT_EQ(app.run("get_local_call_activity"),
            R"(ok {"supported":true,"complete":true,"sources":["browser"]})");
  Recorder chat(folder.path(), "slack", server.address());
  // A recorder whose name belongs to no category adds no source and does not make the answer
  // incomplete, because its process could be read.
  Recorder other(folder.path(), "arecord-like", server.address());
  EXPECT_EQ(app.run("get_local_call_activity"),
            R"(ok {"supported":true,"complete":true,"sources":["browser","slack"]})");
}

TEST(CallActivityCommand, WithoutAServerNothingIsStarted) {
  test::TempDir folder;
  const auto runtime_folder = folder.path() / "run";
  std::filesystem::create_directories(runtime_folder);
  // Names a socket that is never created, so connecting has to fail.
  test::EnvironmentOverride address("PULSE_SERVER", "unix:" + (folder.path() / "nobody").string());
  test::EnvironmentOverride home("HOME", folder.path().string());
  test::EnvironmentOverride runtime("XDG_RUNTIME_DIR", runtime_folder.string());
  test::EnvironmentOverride config("XDG_CONFIG_HOME", (folder.path() / "config").string());
  test::AppFixture app;
  EXPECT_EQ(app.run("get_local_call_activity"), "err Audio session inspection unavailable");
  // Past the window grants, the command itself still checks the caller.
  const auto* entry = app::find_command("get_local_call_activity");
  ASSERT_NE(entry, nullptr);
  // "Main" differs from the name in the message only by its capital, so the comparison must
  // respect case.
  for (const char* window : {"Main", "viewer-1", "player"}) {
    EXPECT_EQ(app.run_entry(*entry, json::Value::object(), window),
              "err Call detection is restricted to the main window");
  }
  // A server started on our behalf would have made its socket here.
  EXPECT_FALSE(std::filesystem::exists(runtime_folder / "pulse" / "native"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "nobody"));
}

}  // namespace
}  // namespace tx::context
