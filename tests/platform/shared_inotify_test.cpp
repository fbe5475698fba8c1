// Directory watchers share the process's one inotify instance: however many
// folders are watched, the user's instances are not used up, and each
// watcher still hears its own folders only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "platform/directory_watcher.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// An upper limit for waits that should succeed; it is used up only when a test is failing.
constexpr auto kPatience = std::chrono::seconds(10);

// Counts this process's inotify descriptors, not the user's. Each entry in /proc/self/fd is a link
// whose text names what is open. The error_code overload gives an empty path instead of throwing
// when an entry cannot be read.
int open_inotify_instances() {
  int count = 0;
  for (const auto& entry : stdfs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (stdfs::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// The notifications each watcher heard, by watcher number: "create <path>"
// for a creation, "other <path>" for any other change, "error" for a loss.
class Heard {
 public:
  // The returned handler keeps a pointer to this object, so a Heard must outlive each watcher that
  // holds one. The tests declare it before their watchers for that reason.
  WatchHandler handler(int watcher) {
    return [this, watcher](const WatchNotification& notification) {
      std::string line = "error";
      if (notification) {
        line = notification->kind == ChangeKind::Created ? "create" : "other";
        for (const auto& path : notification->paths) line += " " + path;
      }
      std::lock_guard lock(mutex_);
      lines_[watcher].push_back(std::move(line));
      changed_.notify_all();
    };
  }
  // Whether the watcher heard `line` within the patience.
  bool wait_for(int watcher, const std::string& line) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before any waiting, and lines are never removed, so a line that
    // arrived earlier is found at once.
    return changed_.wait_for(lock, kPatience, [&] {
      const auto& lines = lines_[watcher];
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  // Returns a copy made under the lock, because the reader thread may append while the caller goes
  // through the lines.
  std::vector<std::string> lines(int watcher) {
    std::lock_guard lock(mutex_);
    return lines_[watcher];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by the mutex, as the reader thread writes it while the test thread reads it.
  std::map<int, std::vector<std::string>> lines_;
};

stdfs::path new_folder(const test::TempDir& dir, const std::string& name) {
  const auto folder = dir.path() / name;
  stdfs::create_directory(folder);
  return folder;
}

// Gives null only when the watcher could not be created. A failed watch is recorded as a test
// failure but the watcher is still returned.
std::unique_ptr<DirectoryWatcher> watching(const stdfs::path& folder, WatchHandler handler) {
  auto watcher = create_directory_watcher(std::move(handler));
  EXPECT_TRUE(watcher.has_value()) << folder;
  if (!watcher) return nullptr;
  const auto watched = (*watcher)->watch(folder.string(), WatchMode::Flat);
  EXPECT_TRUE(watched.has_value()) << folder << ": " << watched.error().text();
  return std::move(*watcher);
}

// Every notification is delivered on the one reader thread, one after the
// other: once `witness` has heard a change made after others, every
// delivery of those others is over.
void wait_until_delivered(Heard& heard, int witness, const stdfs::path& folder, const std::string& name) {
  // The name must be new in the folder, because the wait is for a creation. A failed ASSERT here
  // leaves only this helper, not the test that called it.
  test::write_file(folder / name, "");
  ASSERT_TRUE(heard.wait_for(witness, "create " + (folder / name).string())) << "the witness's " << name;
}

TEST(SharedInotify, TwoHundredWatchersTakeOneInstanceAndEachHearsItsOwnFolder) {
  constexpr int kWatchers = 200;  // more than the user's 128 instances by default
  test::TempDir dir;
  // The count is compared with this starting value, so descriptors opened before the test do not
  // matter.
  const int before = open_inotify_instances();
  Heard heard;
  {
    // The inner block destroys the watchers before the last count, while the record they write to
    // lives on outside it.
    std::vector<std::unique_ptr<DirectoryWatcher>> watchers;
    for (int i = 0; i < kWatchers; ++i) {
      watchers.push_back(watching(new_folder(dir, std::to_string(i)), heard.handler(i)));
      ASSERT_NE(watchers.back(), nullptr);
    }
    EXPECT_EQ(open_inotify_instances(), before + 1);

    for (int i = 0; i < kWatchers; ++i) test::write_file(dir.path() / std::to_string(i) / "made", "");
    for (int i = 0; i < kWatchers; ++i) {
      const auto folder = (dir.path() / std::to_string(i)).string();
      ASSERT_TRUE(heard.wait_for(i, "create " + folder + "/made")) << "watcher " << i;
      // The slash after the folder keeps watcher 1 from passing with a path in folder 10. An
      // "error" line holds no path and fails as well.
      for (const auto& line : heard.lines(i)) EXPECT_NE(line.find(" " + folder + "/"), std::string::npos) << line;
    }
  }
  // The last watcher's release ends the instance and its thread.
  EXPECT_EQ(open_inotify_instances(), before);
}

// Two watchers share one folder, and the first leaves in one of three ways. The second must still
// hear the next file, and the first must not.
TEST(SharedInotify, WatchersOfOneFolderBothHearItAndOneLeavingKeepsTheOther) {
  enum class Leaving { Unwatches, IsReleased, IsReleasedByTheOthersHandler };
  for (const Leaving leaving : {Leaving::Unwatches, Leaving::IsReleased, Leaving::IsReleasedByTheOthersHandler}) {
    SCOPED_TRACE(static_cast<int>(leaving));
    const test::TempDir dir;
    const auto shared = new_folder(dir, "shared");
    const auto other = new_folder(dir, "witness");
    Heard heard;
    // Guards the first watcher's pointer, which either the test thread or the reader thread may
    // reset.
    std::mutex leaving_mutex;
    std::unique_ptr<DirectoryWatcher> first = watching(shared, heard.handler(1));
    // The second watcher's handler releases the first on its "release" file,
    // from the reader thread.
    const auto second_handler = heard.handler(2);
    std::unique_ptr<DirectoryWatcher> second =
        watching(shared, [&, second_handler](const WatchNotification& notification) {
          if (notification && notification->paths.front().ends_with("/release")) {
            std::lock_guard lock(leaving_mutex);
            // This reset runs inside a handler on the reader thread itself, so it must return
            // without waiting for the delivery in progress.
            first.reset();
          }
          // Recorded only after the reset, so once the test sees the "release" line the first
          // watcher is already gone.
          second_handler(notification);
        });
    const auto witness = watching(other, heard.handler(3));

    // Both must hear this file first; otherwise the first watcher's later silence could mean that
    // it never worked.
    test::write_file(shared / "both", "");
    for (const int watcher : {1, 2}) EXPECT_TRUE(heard.wait_for(watcher, "create " + (shared / "both").string()));

    switch (leaving) {
      case Leaving::Unwatches:
        EXPECT_TRUE(first->unwatch(shared.string()).has_value());
        break;
      case Leaving::IsReleased: {
        std::lock_guard lock(leaving_mutex);
        first.reset();
        break;
      }
      case Leaving::IsReleasedByTheOthersHandler:
        test::write_file(shared / "release", "");
        ASSERT_TRUE(heard.wait_for(2, "create " + (shared / "release").string()));
        break;
    }
    test::write_file(shared / "after", "");
    EXPECT_TRUE(heard.wait_for(2, "create " + (shared / "after").string()));
    // The second watcher hearing "after" does not prove that the first was passed over, as its
    // delivery could still be to come. The witness's later file does, since deliveries run one
    // after the other.
    wait_until_delivered(heard, 3, other, "witness");
    EXPECT_THAT(heard.lines(1), Not(Contains("create " + (shared / "after").string())));
  }
}

TEST(SharedInotify, ReleasingAWatcherWaitsForItsHandlerThenItIsNeverCalledAgain) {
  const test::TempDir dir;
  const auto held_folder = new_folder(dir, "held");
  const auto other = new_folder(dir, "witness");
  Heard heard;
  // Guards the flags and the counter below, which the reader, releasing and test threads share.
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  int calls_after_release = 0;
  bool watcher_gone = false;
  const auto note = heard.handler(1);
  // The first call holds up the reader thread until the test sets released. The wait gives up the
  // mutex meanwhile, so the other threads can go on. Later calls pass straight through.
  auto held = watching(held_folder, [&](const WatchNotification& notification) {
    std::unique_lock lock(mutex);
    if (watcher_gone) ++calls_after_release;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    // Unlocked before recording, so the two mutexes are never held together.
    lock.unlock();
    note(notification);
  });
  const auto witness = watching(other, heard.handler(2));

  test::write_file(held_folder / "a", "");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return entered; })) << "the held handler's start";
  }
  // The release blocks, so it gets its own thread. The reset comes before the lock: holding the
  // mutex during it would deadlock, because the handler needs that mutex to wake up and finish.
  // The flag therefore means that the reset has returned.
  auto releasing = std::async(std::launch::async, [&] {
    held.reset();
    std::lock_guard lock(mutex);
    watcher_gone = true;
  });
  // The release cannot end while its handler runs.
  EXPECT_EQ(releasing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_EQ(releasing.wait_for(kPatience), std::future_status::ready) << "the release";

  // Nobody watches this folder any more. The witness's file, written afterwards, marks the point
  // by which a stray call to the old handler would have happened.
  test::write_file(held_folder / "b", "");
  wait_until_delivered(heard, 2, other, "witness");
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls_after_release, 0);
}

}  // namespace
}  // namespace tx::platform
