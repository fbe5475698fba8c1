/*
 * Checks that one configuration folder has one running instance. The first start takes a lock and
 * listens on a socket in the runtime folder; a later start for the same folder finds the lock
 * taken, asks over the socket for the main window to be presented, and is told to end. Both files
 * of an instance share a name derived from the normalised configuration path. The lock lives as
 * long as the returned guard, so tests keep the first result in a variable while the second start
 * runs. The last tests cover the name itself and the choice of a private runtime folder.
 */
#include "desktop/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "app/window_services/window_test_support.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::TempDir;

// The request is carried out on another thread, so the actions are polled every 5 ms until
// "present main" turns up; after 5 seconds without it the result is false.
bool presented_main(const shell::HeadlessShell& shell) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& action : shell.recorded_actions())
      if (action == "present main") return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Two applications in one process play the two starts. They meet only through runtime_, which is
// passed in place of the user's real runtime folder, so a running instance on the machine can't
// interfere.
class SingleInstanceTest : public ::testing::Test {
 protected:
  Result<SingleInstanceOutcome> ensure(AppFixture& fixture, const std::filesystem::path& config,
                                       bool allow_multiple = false) {
    return ensure_single_instance_in(fixture.app(), config, allow_multiple, runtime_.path());
  }

  TempDir runtime_;
  AppFixture first_;
  AppFixture second_;
};

TEST_F(SingleInstanceTest, ASecondStartAsksTheFirstForItsMainWindowAndEnds) {
  // The first application has to process its main loop for the request to reach its window.
  test::RunningMainLoop loop(first_.shell());
  // Hidden and minimised at once, so presenting has to undo both.
  first_.shell().simulate_state("main", {.visible = false, .minimized = true});

  auto held = ensure(first_, "/home/ann/.config/tarvex");
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_FALSE(held->another_instance_activated());
  EXPECT_TRUE(held->guard->holds_lock());

  // The trailing slash is deliberate: both spellings normalise to the same folder and so to the
  // same instance.
  auto refused = ensure(second_, "/home/ann/.config/tarvex/");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_TRUE(refused->another_instance_activated());
  EXPECT_TRUE(presented_main(first_.shell()));
  const auto state = first_.shell().window_state("main");
  EXPECT_TRUE(state->visible && !state->minimized);
  // The refused start leaves its own windows alone.
  EXPECT_TRUE(second_.shell().recorded_actions().empty());
}

TEST_F(SingleInstanceTest, AllowingSeveralInstancesLetsTheSecondStartGoOn) {
  auto held = ensure(first_, "/cfg");
  ASSERT_TRUE(held && !held->another_instance_activated());
  auto beside = ensure(second_, "/cfg", /*allow_multiple=*/true);
  ASSERT_TRUE(beside) << beside.error().text();
  ASSERT_FALSE(beside->another_instance_activated());
  // The second start gets a guard to hold like the first, but the lock stays with the first
  // instance.
  EXPECT_FALSE(beside->guard->holds_lock());
}

TEST_F(SingleInstanceTest, DifferentConfigurationFoldersCoexist) {
  auto installed = ensure(first_, "/home/ann/.config/tarvex");
  auto portable = ensure(second_, "/opt/Tarvex/config");
  ASSERT_TRUE(installed && portable);
  EXPECT_FALSE(installed->another_instance_activated());
  EXPECT_FALSE(portable->another_instance_activated());
  // Paths differ in case: different folders here.
  AppFixture third;
  // The runtime folder is the same for all three starts, so only the name derived from the path
  // keeps them apart.
  auto upper = ensure(third, "/home/ann/.config/TARVEX");
  ASSERT_TRUE(upper);
  EXPECT_FALSE(upper->another_instance_activated());
}

TEST_F(SingleInstanceTest, TheNextStartAfterTheFirstEndedIsFirstAgain) {
  {
    // The guard goes at the end of this block and releases the lock with it.
    auto held = ensure(first_, "/cfg");
    ASSERT_TRUE(held && !held->another_instance_activated());
  }
  auto next = ensure(second_, "/cfg");
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->another_instance_activated());
}

TEST_F(SingleInstanceTest, ASocketLeftByAProcessThatDiedIsReplaced) {
  // Must match the name the code under test builds, or the stale file would not be in its way.
  const auto socket_path = runtime_.path() / (instance_name("/cfg") + ".sock");
  {
    // A listener that went away without removing its socket file.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path.c_str());
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind creates the socket file and close does not remove it. No lock is held, which is how the
    // next start can tell that the owner is gone.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path));

  test::RunningMainLoop loop(first_.shell());
  auto held = ensure(first_, "/cfg");
  ASSERT_TRUE(held) << held.error().text();
  ASSERT_FALSE(held->another_instance_activated());
  auto refused = ensure(second_, "/cfg");
  ASSERT_TRUE(refused && refused->another_instance_activated());
  EXPECT_TRUE(presented_main(first_.shell()));
}

TEST_F(SingleInstanceTest, WithNobodyAnsweringTheSecondStartStillEnds) {
  auto held = ensure(first_, "/cfg");
  ASSERT_TRUE(held);
  // The lock is still held but there is no socket to connect to. The second start must not take
  // over: the lock alone decides, and the request to present is only an attempt.
  std::filesystem::remove(runtime_.path() / (instance_name("/cfg") + ".sock"));
  auto refused = ensure(second_, "/cfg");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->another_instance_activated());
}

TEST(InstanceName, DerivesFromTheNormalisedPath) {
  const std::string name = instance_name("/home/ann/.config/tarvex");
  EXPECT_EQ(name.size(), std::string("Tarvex.release.").size() + 24);
  EXPECT_TRUE(name.starts_with("Tarvex.release."));
  // Position 15 is the length of "Tarvex.release.", so this covers just the 24 digits, which must
  // be lower-case hex.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 15), std::string::npos);
  EXPECT_EQ(instance_name("/home/ann/.config/tarvex/"), name);
  EXPECT_EQ(instance_name("/home/ann/./.config//tarvex"), name);
  // Case is kept when the path is normalised, unlike repeated slashes, "." parts and a trailing
  // slash.
  EXPECT_NE(instance_name("/home/ann/.config/Tarvex"), name);
  // SHA-256 of the text "/cfg", first 24 hex digits.
  EXPECT_EQ(instance_name("/cfg"), "Tarvex.release.2e96833ac24005629cb06e88");
}

// Copies the value, since the pointer from getenv may not survive a later setenv. nullopt keeps
// "not set" apart from "set to nothing", so restore_variable can put back either.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore_variable(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEST(UserRuntimeFolder, RefusesAFolderOthersCanEnter) {
  TempDir base;
  const auto saved_runtime = variable("XDG_RUNTIME_DIR");
  const auto saved_tmp = variable("TMPDIR");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", base.path().c_str(), 1);

  const auto folder = user_runtime_folder();
  ASSERT_TRUE(folder) << folder.error().text();
  // With XDG_RUNTIME_DIR unset, the folder is created under TMPDIR.
  EXPECT_EQ(folder->parent_path(), base.path());
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::chmod(folder->c_str(), 0777);
  // The folder now exists with wider permissions; it is refused by name, not quietly tightened or
  // replaced.
  const auto refused = user_runtime_folder();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Runtime folder " + folder->string() + " is not private to this user");

  // A runtime folder that is private is used as it is.
  ::chmod(folder->c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", folder->c_str(), 1);
  EXPECT_EQ(user_runtime_folder(), *folder);

  restore_variable("XDG_RUNTIME_DIR", saved_runtime);
  restore_variable("TMPDIR", saved_tmp);
}

}  // namespace
}  // namespace tx::desktop
