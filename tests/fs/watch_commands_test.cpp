// The watch commands as the page calls them: the table of watches, tokens
// and their races. Watchers are real; a wrapper around the factory logs what
// the state does with each one and can hold a start inside watch(), which
// makes the races between requests happen in a chosen order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/dispatcher.h"
#include "fs/watcher_state.h"
#include "fs/watch_test_events.h"
#include "json/json.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// What the state did with its watchers, in order: "create 1", "watch 1 /p",
// "unwatch 1 /p", "release 1". Shared with the watchers, which may outlive
// the test's own reference.
struct WatcherLog {
  // Guards all the fields below, which the test and the threads running the commands both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  int created = 0;
  // Watchers are numbered from 1, so 0 holds none of them.
  int gated_watch = 0;  // the watch() of this watcher waits for open_gate()
  bool at_gate = false;
  // Neither gate flag is ever set back, so a fixture can hold one start only; after open_gate() a
  // gated watch() passes straight through.
  bool gate_open = false;

  // Takes the mutex itself, so it must not be called with the mutex already held.
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
};

class LoggedWatcher final : public platform::DirectoryWatcher {
 public:
  LoggedWatcher(std::unique_ptr<platform::DirectoryWatcher> inner, int number, std::shared_ptr<WatcherLog> log)
      : inner_(std::move(inner)), number_(number), log_(std::move(log)) {}
  // Logged before `inner_` is destroyed, and also for a watcher whose watch() failed.
  ~LoggedWatcher() override { log_->add(fmt::format("release {}", number_)); }

  Result<void> watch(const std::string& path, platform::WatchMode mode) override {
    // Logged before the real call, so a failing watch leaves its line too.
    log_->add(fmt::format("watch {} {}", number_, path));
    // The real watch is in place before the gate is reached. A held start thus stands between
    // watching the folder and handing the result back to the state, which is the gap the race
    // tests need.
    auto watched = inner_->watch(path, mode);
    std::unique_lock lock(log_->mutex);
    if (log_->gated_watch == number_) {
      log_->at_gate = true;
      log_->changed.notify_all();
      // Waiting releases the mutex, so other watchers can log and finish meanwhile. There is no
      // time limit here: each start_held() needs an open_gate() after it.
      log_->changed.wait(lock, [&] { return log_->gate_open; });
    }
    return watched;
  }
  Result<void> unwatch(const std::string& path) override {
    log_->add(fmt::format("unwatch {} {}", number_, path));
    return inner_->unwatch(path);
  }

 private:
  std::unique_ptr<platform::DirectoryWatcher> inner_;
  int number_;
  std::shared_ptr<WatcherLog> log_;
};

class WatchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory holds its own reference to the log and passes it on to each watcher, so the log
    // lives as long as any of them.
    fixture_.app().states().manage<WatcherState>([log = log_](platform::WatchHandler handler) {
      auto inner = platform::create_directory_watcher(std::move(handler));
      // A watcher that could not be created takes no number and leaves no "create" line.
      if (!inner) return Result<std::unique_ptr<platform::DirectoryWatcher>>(std::move(inner));
      int number = 0;
      {
        // The number and its line are made under one lock, so "create" lines appear in numerical
        // order. The line is pushed directly because add() would lock the same mutex again.
        std::lock_guard lock(log->mutex);
        number = ++log->created;
        log->lines.push_back(fmt::format("create {}", number));
      }
      return Result<std::unique_ptr<platform::DirectoryWatcher>>(
          std::make_unique<LoggedWatcher>(std::move(*inner), number, log));
    });
    stdfs::create_directory(folder_);
  }

  std::string call(std::string command, json::Value args = json::Value::object()) {
    return fixture_.run(std::move(command), std::move(args));
  }
  static json::Value watch_args(const std::string& path, std::uint64_t token) {
    return {{"path", path}, {"recursive", false}, {"token", token}};
  }
  static json::Value unwatch_args(const std::string& path, std::uint64_t token) {
    return {{"path", path}, {"token", token}};
  }
  std::vector<std::string> watched() {
    // Drops the leading "ok " to leave the JSON array.
    auto paths = json::Value::parse(call("get_watched_paths").substr(3)).get<std::vector<std::string>>();
    // Sorted, so the tests do not depend on the order in which the state lists its paths.
    std::sort(paths.begin(), paths.end());
    return paths;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard lock(log_->mutex);
    return log_->lines;
  }

  // Starts watch_directory and returns once its watcher number `number`
  // waits inside watch(); its reply comes into `replies`.
  void start_held(const json::Value& args, int number, test::ReplyLog& replies) {
    {
      // Set before the command is sent; otherwise the watcher could pass the gate before the
      // number was in place.
      std::lock_guard lock(log_->mutex);
      log_->gated_watch = number;
    }
    app::invoke_command(fixture_.app(), fixture_.call("watch_directory", args, replies));
    std::unique_lock lock(log_->mutex);
    // The time limit turns a start that never reaches the gate into a failure instead of a hang.
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(log_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return log_->at_gate; }));
  }
  void open_gate() {
    std::lock_guard lock(log_->mutex);
    log_->gate_open = true;
    log_->changed.notify_all();
  }

  // Members are destroyed in reverse order: the app goes first, while the folder its watchers look
  // at still exists. `folder_` is built from `dir_` and has to follow it.
  std::shared_ptr<WatcherLog> log_ = std::make_shared<WatcherLog>();
  test::TempDir dir_;
  std::string folder_ = (dir_.path() / "watched").string();
  test::AppFixture fixture_;
};

TEST_F(WatchCommands, ALaterTokenTakesTheKeyOverAndOnlyItsTokenEndsIt) {
  EXPECT_EQ(call("watch_directory", watch_args(folder_, 1)), "ok null");
  EXPECT_EQ(call("watch_directory", watch_args(folder_, 2)), "ok null");
  // The first watcher is stopped before the second exists.
  EXPECT_THAT(log_lines(), ElementsAre("create 1", "watch 1 " + folder_, "unwatch 1 " + folder_, "release 1",
                                       "create 2", "watch 2 " + folder_));
  EXPECT_THAT(watched(), ElementsAre(folder_));

  // Token 1 was replaced by token 2, so this late unwatch succeeds but ends nothing.
  EXPECT_EQ(call("unwatch_directory", unwatch_args(folder_, 1)), "ok null");
  EXPECT_THAT(watched(), ElementsAre(folder_));
  EXPECT_EQ(call("unwatch_directory", unwatch_args(folder_, 2)), "ok null");
  EXPECT_THAT(watched(), ElementsAre());
  // The log still holds the lines of the takeover, so only the presence of the two new ones is
  // checked.
  EXPECT_THAT(log_lines(), ::testing::IsSupersetOf(std::vector<std::string>{"unwatch 2 " + folder_, "release 2"}));
  // Ending a watch that is already gone is no error.
  EXPECT_EQ(call("unwatch_directory", unwatch_args(folder_, 2)), "ok null");
}

TEST_F(WatchCommands, AnUnwatchDuringTheStartMakesTheStartDiscardItsWatcher) {
  test::ReplyLog replies;
  start_held(watch_args(folder_, 7), 1, replies);
  // Nothing is installed yet for this unwatch to stop, so the state has to remember it until the
  // held start continues.
  EXPECT_EQ(call("unwatch_directory", unwatch_args(folder_, 7)), "ok null");
  open_gate();
  // The start still answers success, although its watcher was discarded.
  EXPECT_EQ(test::describe(replies.wait_for(1).at(0)), "ok null");
  EXPECT_THAT(watched(), ElementsAre());
  EXPECT_THAT(log_lines(),
              ElementsAre("create 1", "watch 1 " + folder_, "unwatch 1 " + folder_, "release 1"));
}

TEST_F(WatchCommands, OfTwoStartsWithOneTokenTheFirstToInstallKeepsItsWatcher) {
  test::ReplyLog replies;
  start_held(watch_args(folder_, 5), 1, replies);
  EXPECT_EQ(call("get_watched_paths"), "ok []");  // a start in progress is not listed
  // Only watcher 1 is gated, so this second start runs to its end and installs watcher 2 while the
  // first still waits.
  EXPECT_EQ(call("watch_directory", watch_args(folder_, 5)), "ok null");
  open_gate();
  EXPECT_EQ(test::describe(replies.wait_for(1).at(0)), "ok null");
  EXPECT_THAT(watched(), ElementsAre(folder_));
  // Watcher 1 was created first but installed too late, so it is the one discarded. An equal token
  // does not stop the running watch, as a later one does.
  EXPECT_THAT(log_lines(), ElementsAre("create 1", "watch 1 " + folder_, "create 2", "watch 2 " + folder_,
                                       "unwatch 1 " + folder_, "release 1"));
}

TEST_F(WatchCommands, AFailedStartLeavesTheKeyUnwatched) {
  EXPECT_EQ(call("watch_directory", watch_args(folder_, 1)), "ok null");
  // With the folder gone, the real watch of the second start fails, but only after the first
  // watcher has been stopped.
  stdfs::remove(folder_);
  // The running watch it replaced stays stopped.
  EXPECT_EQ(call("watch_directory", watch_args(folder_, 2)),
            "err Failed to watch directory: No such file or directory (os error 2)");
  EXPECT_THAT(watched(), ElementsAre());
  // There is no "unwatch 2", since watcher 2 never watched anything; it is merely released.
  EXPECT_THAT(log_lines(), ElementsAre("create 1", "watch 1 " + folder_, "unwatch 1 " + folder_, "release 1",
                                       "create 2", "watch 2 " + folder_, "release 2"));

  // A second app covers the earlier step, where the factory itself fails. The folder passed to it
  // exists, so the error can only come from there.
  test::AppFixture without_instances;
  without_instances.app().states().manage<WatcherState>(
      [](platform::WatchHandler) -> Result<std::unique_ptr<platform::DirectoryWatcher>> {
        return fail_errno(EMFILE);
      });
  EXPECT_EQ(without_instances.run("watch_directory", watch_args(dir_.path().string(), 1)),
            "err Failed to create watcher: Too many open files (os error 24)");
  EXPECT_EQ(without_instances.run("get_watched_paths"), "ok []");
}

TEST_F(WatchCommands, TwoSpellingsOfOneFolderAreTwoWatches) {
  // The trailing slash makes a different key: paths are told apart as they are spelled. Both
  // watches use token 1 and neither replaces the other, so tokens are compared only within one
  // path.
  const std::string other = folder_ + "/";
  EXPECT_EQ(call("watch_directory", watch_args(folder_, 1)), "ok null");
  EXPECT_EQ(call("watch_directory", watch_args(other, 1)), "ok null");
  EXPECT_THAT(watched(), UnorderedElementsAre(folder_, other));

  // Each watcher reports the change; both name it the same way.
  const std::string file = folder_ + "/a.txt";
  test::write_file(file, "");
  // Waits for two reports of the same path, one from each watcher.
  const auto seen = test::wait_until(fixture_.shell(), [&](const std::vector<test::SeenEvent>& events) {
    return test::changes_of(events, file) == 2;
  });
  EXPECT_EQ(test::changes_of(seen, file), 2u);

  // Ends only the watch with exactly this spelling, although both are on the same folder.
  EXPECT_EQ(call("unwatch_directory", unwatch_args(other, 1)), "ok null");
  EXPECT_THAT(watched(), ElementsAre(folder_));
  EXPECT_EQ(call("unwatch_all"), "ok null");
  EXPECT_THAT(watched(), ElementsAre());
  // Emptying a table that is already empty succeeds as well.
  EXPECT_EQ(call("unwatch_all"), "ok null");
}

TEST_F(WatchCommands, ArgumentsAreCheckedBeforeAnythingChanges) {
  // A token cannot be negative. Only the first 40 characters are compared, which reach just into
  // the command's name; the longer `recursive` below makes it 44.
  EXPECT_EQ(call("watch_directory", {{"path", folder_}, {"recursive", false}, {"token", -1}}).substr(0, 40),
            "err invalid args `token` for command `wa");
  EXPECT_EQ(call("watch_directory", {{"path", folder_}, {"token", 1}}).substr(0, 44),
            "err invalid args `recursive` for command `wa");
  // An explicit null for `artworkOnly` is accepted, just as leaving it out is in the other tests.
  EXPECT_EQ(call("watch_directory", {{"path", folder_}, {"recursive", true}, {"token", 1}, {"artworkOnly", nullptr}}),
            "ok null");
  // The accepted call got watcher 1, so the two rejected ones never reached the factory.
  EXPECT_THAT(log_lines(), ElementsAre("create 1", "watch 1 " + folder_));
}

}  // namespace
}  // namespace tx::fs
