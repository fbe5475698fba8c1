// The inotify watcher: which notifications real changes produce.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/directory_watcher.h"
#include "platform/os_error.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns one notification into a single line, the kind followed by each path, so tests can compare
// plain text. A Created change of /w/a becomes "create /w/a"; a notification that holds no change
// becomes the bare word "error", without a path.
std::string describe(const WatchNotification& notification) {
  if (!notification) return "error";
  const FolderChange& change = *notification;
  std::string kind;
  switch (change.kind) {
    case ChangeKind::Created: kind = "create"; break;
    case ChangeKind::Removed: kind = "delete"; break;
    // A modification of some further kind leaves the word empty. Its line then starts with a space
    // and matches none of the expected lines.
    case ChangeKind::Modified:
      if (change.modified == ModifiedKind::Content) kind = "content";
      if (change.modified == ModifiedKind::Metadata) kind = "metadata";
      // Any name mode but OldName reads as "new".
      if (change.modified == ModifiedKind::Name)
        kind = change.name_mode == NameChangeMode::OldName ? "old" : "new";
      break;
    default: kind = "other"; break;
  }
  for (const auto& path : change.paths) kind += " " + path;
  return kind;
}

// Collects a watcher's notifications as lines; a repeated line is kept once,
// since the kernel may merge or split a burst of identical changes.
class Notifications {
 public:
  // The returned handler captures this object by pointer, so the object has to outlive the
  // watcher. In the tests the watcher is a local of the test body and is gone before the fixture's
  // members are destroyed.
  WatchHandler handler() {
    return [this](const WatchNotification& notification) {
      std::unique_lock lock(mutex_);
      // Waiting gives up the mutex, which lets hold(false) take it and release the parked thread.
      changed_.wait(lock, [&] { return !held_; });
      const auto line = describe(notification);
      // Compares with the last line only: A, A, B is kept as A, B, while A, B, A stays three
      // lines.
      if (lines_.empty() || lines_.back() != line) lines_.push_back(line);
      // One condition variable serves both the held handler and wait_for, so everyone is woken and
      // each waiter checks its own condition.
      changed_.notify_all();
    };
  }
  // Every line so far once `line` has come (or after 10 s).
  std::vector<std::string> wait_for(const std::string& line) {
    std::unique_lock lock(mutex_);
    // Running out of time is not reported as such. The lines so far are returned, and the caller's
    // matcher fails and prints them.
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    return lines_;
  }
  // While held, the notification thread waits inside the handler.
  void hold(bool held) {
    // The flag changes under the same mutex the handler waits with, so a release cannot slip
    // between its check and its wait.
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool held_ = false;
};

// Gives each test a watched folder and a sibling beside it that is not watched, so that items can
// be moved across the edge of the watch. Tests start the watcher, change real files, then compare
// the collected lines.
class DirectoryWatcherTest : public ::testing::Test {
 protected:
  // The watch is in place when this returns, so whatever a test creates beforehand is existing
  // content and whatever it does afterwards is a change.
  std::unique_ptr<DirectoryWatcher> start(const stdfs::path& folder, WatchMode mode) {
    auto watcher = create_directory_watcher(notifications_.handler());
    EXPECT_TRUE(watcher.has_value());
    EXPECT_TRUE((*watcher)->watch(folder.string(), mode).has_value());
    return std::move(*watcher);
  }
  std::string in(const std::string& name) const { return (root_ / name).string(); }

  // Must stay ahead of root_ and outside_: members are initialised in order of declaration, and
  // both paths are built from this one.
  test::TempDir dir_;
  stdfs::path root_ = dir_.path() / "watched";
  stdfs::path outside_ = dir_.path() / "outside";
  Notifications notifications_;

  void SetUp() override {
    // The folders have to exist before start(), since watching a missing folder is an error.
    stdfs::create_directory(root_);
    stdfs::create_directory(outside_);
  }
};

TEST_F(DirectoryWatcherTest, FlatWatchReportsItsOwnItemsOnly) {
  // Made before the watch starts, so its own creation does not appear in the expected lines.
  stdfs::create_directory(root_ / "sub");
  auto watcher = start(root_, WatchMode::Flat);
  // Plain system calls keep creation, writing and the change of mode as separate steps, each
  // giving one expected line.
  const int fd = ::open(in("a.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  ASSERT_EQ(::chmod(in("a.txt").c_str(), 0600), 0);
  // This change lies one level down, where a flat watch does not reach. The exact list below would
  // fail on any line about it.
  test::write_file(root_ / "sub" / "inner.txt", "");
  stdfs::remove(root_ / "a.txt");
  // Serves as an end marker: lines come in the order of the changes, so once this one is there the
  // earlier ones are too.
  test::write_file(root_ / "end", "");

  EXPECT_THAT(notifications_.wait_for("create " + in("end")),
              ElementsAre("create " + in("a.txt"), "content " + in("a.txt"), "metadata " + in("a.txt"),
                          "delete " + in("a.txt"), "create " + in("end")));
}

TEST_F(DirectoryWatcherTest, MovesInsideAreOldThenNewNameAcrossTheEdgeCreateOrDelete) {
  test::write_file(root_ / "a", "");
  test::write_file(outside_ / "c", "");
  auto watcher = start(root_, WatchMode::Flat);
  // The three renames cover the three cases: inside the folder gives an old and a new name, coming
  // in gives only a create, going out gives only a delete.
  stdfs::rename(root_ / "a", root_ / "b");
  stdfs::rename(outside_ / "c", root_ / "c");
  stdfs::rename(root_ / "b", outside_ / "b");
  test::write_file(root_ / "end", "");

  EXPECT_THAT(notifications_.wait_for("create " + in("end")),
              ElementsAre("old " + in("a"), "new " + in("b"), "create " + in("c"), "delete " + in("b"),
                          "create " + in("end")));
}

TEST_F(DirectoryWatcherTest, RecursiveWatchFollowsFoldersThatAppearMoveOrLeave) {
  // Already there when the watch starts, so the line for f1 shows that the initial walk reached
  // two levels down.
  stdfs::create_directories(root_ / "old" / "deep");
  stdfs::create_directories(outside_ / "pre" / "inner");
  test::write_file(outside_ / "pre" / "inner" / "early.txt", "");
  auto watcher = start(root_, WatchMode::Recursive);

  test::write_file(root_ / "old" / "deep" / "f1", "");
  // Made faster than a watch can be added: the walk of the new folder
  // reports what it already holds.
  stdfs::create_directories(root_ / "new" / "x" / "y");
  test::write_file(root_ / "new" / "x" / "y" / "f2", "");
  // One rename brings in a whole tree. The kernel announces just "pre", so the lines for "inner"
  // and "early.txt" must come from walking it.
  stdfs::rename(outside_ / "pre", root_ / "pre");
  // The watch on "deep" stays with the folder, but its path has changed. The file f3 must be
  // reported under "moved" and not under "old".
  stdfs::rename(root_ / "old", root_ / "moved");
  test::write_file(root_ / "moved" / "deep" / "f3", "");
  // After leaving, the folder must no longer be followed, although it still exists elsewhere.
  // Writing f4 there tests this.
  stdfs::rename(root_ / "moved", outside_ / "gone");
  test::write_file(outside_ / "gone" / "deep" / "f4", "");
  test::write_file(root_ / "end", "");

  const auto lines = notifications_.wait_for("create " + in("end"));
  // Checks presence and not order or number, because the walk of a new folder and the kernel's own
  // events can overlap.
  for (const auto* created : {"old/deep/f1", "new", "new/x", "new/x/y", "new/x/y/f2", "pre", "pre/inner",
                              "pre/inner/early.txt", "moved/deep/f3"}) {
    EXPECT_THAT(lines, Contains("create " + in(created)));
  }
  EXPECT_THAT(lines, Contains("old " + in("old")));
  EXPECT_THAT(lines, Contains("new " + in("moved")));
  EXPECT_THAT(lines, Contains("delete " + in("moved")));
  EXPECT_THAT(lines, Not(Contains(HasSubstr("f4"))));
}

TEST_F(DirectoryWatcherTest, ALostBurstIsAnErrorNotification) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  // Kept as the limit when the file cannot be opened, because reading from a failed stream leaves
  // the variable alone.
  int limit = 16384;
  limit_file >> limit;
  // The loop below makes more than twice this many changes, which would take too long with a very
  // large queue.
  if (limit > 100'000) GTEST_SKIP() << "the kernel queues " << limit << " events";
  test::write_file(root_ / "a", "");
  test::write_file(root_ / "b", "");
  auto watcher = start(root_, WatchMode::Flat);
  // The first notification waits in the handler while the kernel's queue
  // fills; alternating files keeps the kernel from merging the changes. The
  // thread may have read one buffer's worth past the first, hence twice over.
  notifications_.hold(true);
  test::write_file(root_ / "first", "");
  // The remainder by 2 picks the file and the remainder by 4 the mode: a 0600, b 0600, a 0644, b
  // 0644, and again. Neighbouring events thus differ in file, and each file's mode flips on its
  // every turn.
  for (int i = 0; i <= 2 * limit; ++i) ::chmod(in(i % 2 == 0 ? "a" : "b").c_str(), i % 4 < 2 ? 0600 : 0644);
  // Must come before wait_for: a parked handler records nothing, so the error could not arrive.
  notifications_.hold(false);
  EXPECT_THAT(notifications_.wait_for("error"), Contains("error"));
}

TEST(DirectoryWatcher, WatchesOnlyFoldersThatExistAndUnwatchesOnlyWhatItWatches) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "");
  auto watcher = create_directory_watcher([](const WatchNotification&) {});
  ASSERT_TRUE(watcher.has_value());
  // The expected texts come from the same error numbers the system would give: ENOENT for a
  // missing path and ENOTDIR for a plain file.
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {(dir.path() / "missing").string(), os_error_text(ENOENT)},
      {(dir.path() / "file").string(), os_error_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    const auto watched = (*watcher)->watch(c.path, WatchMode::Recursive);
    ASSERT_FALSE(watched.has_value()) << c.path;
    EXPECT_EQ(watched.error().text(), c.text);
  }
  // The same watcher is used after two refusals, so a failed watch must not spoil it.
  ASSERT_TRUE((*watcher)->watch(dir.path().string(), WatchMode::Flat).has_value());
  EXPECT_TRUE((*watcher)->unwatch(dir.path().string()).has_value());
  // The first unwatch removed the folder, so repeating it finds nothing and says NotFound.
  EXPECT_EQ((*watcher)->unwatch(dir.path().string()).error().kind(), ErrorKind::NotFound);
}

}  // namespace
}  // namespace tx::platform
