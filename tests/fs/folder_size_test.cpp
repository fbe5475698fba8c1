// Folder sizes: what counts, the errors, and the abort flag's life.
#include "fs/folder_size.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>

#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"
#include "walk_fakes.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

// Turns a sum or an error into one string, so a single EXPECT_EQ can check either: a sum of 127
// becomes "127", a failure becomes its text.
std::string outcome(const Result<std::uint64_t>& size) {
  return size ? std::to_string(*size) : size.error().text();
}

class FolderSize : public ::testing::Test {
 protected:
  // a (100), sub/b (20), sub/deeper/c (3), empty/, to-a -> a, to-sub -> sub
  void SetUp() override {
    stdfs::create_directories(dir_.path() / "sub/deeper");
    stdfs::create_directory(dir_.path() / "empty");
    test::write_file(dir_.path() / "a", std::string(100, 'a'));
    test::write_file(dir_.path() / "sub/b", std::string(20, 'b'));
    test::write_file(dir_.path() / "sub/deeper/c", "ccc");
    // Relative targets fix the links' own sizes at 1 and 3 bytes. An absolute target would bring
    // the length of the temp folder's path into every total.
    stdfs::create_symlink("a", dir_.path() / "to-a");
    stdfs::create_directory_symlink("sub", dir_.path() / "to-sub");
  }
  std::string at(std::string_view relative) const { return (dir_.path() / relative).string(); }

  test::TempDir dir_;
  // Shared by all calls of a test, so a flag left set by one call is still set when the next one
  // starts.
  CalculationAbortFlag abort_;
};

TEST_F(FolderSize, LinksAddTheirOwnSizeAndAreNotEntered) {
  // 100 + 20 + 3, and the two links' own sizes: the stored targets "a" and "sub".
  EXPECT_EQ(outcome(compute_folder_size(dir_.path().string(), abort_)), "127");
  EXPECT_EQ(sum_enumerated_sizes(dir_.path().string()), 127u);
  // A link given as the root is followed, unlike one met during the walk: 20 + 3 = 23 here, where
  // the same link added only 3 bytes to the total above.
  EXPECT_EQ(outcome(compute_folder_size(at("to-sub"), abort_)), "23");
  EXPECT_EQ(outcome(compute_folder_size(at("empty"), abort_)), "0");
}

TEST_F(FolderSize, ErrorsAndUnreadableFolders) {
  // The last path holds a real NUL, kept by the explicit length of 3. Cut at that byte it would
  // name the existing folder sub and give a sum instead of the error.
  const std::pair<std::string, std::string> cases[] = {
      {at("a"), "Path is not a directory: " + at("a")},
      {at("to-a"), "Path is not a directory: " + at("to-a")},
      {at("missing"), "Path does not exist: " + at("missing")},
      {at("sub") + std::string("\0/b", 3), "Path does not exist: " + at("sub") + std::string("\0/b", 3)},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(outcome(compute_folder_size(path, abort_)), expected);

  test::FaultyWalkFileSystem fs;
  // Only c lies in the refused folder, so its 3 bytes go missing from 127 and the rest of the walk
  // still counts.
  fs.refused_folders = {"deeper"};
  EXPECT_EQ(outcome(compute_folder_size(dir_.path().string(), abort_, fs)), "124");
  // A folder that exists but cannot be listed is empty, not an error.
  fs.refused_folders = {at("sub")};
  EXPECT_EQ(outcome(compute_folder_size(at("sub"), abort_, fs)), "0");
}

TEST_F(FolderSize, AbortDuringTheWalkDropsTheSum) {
  test::FaultyWalkFileSystem fs;
  int reads = 0;
  // The hook sets the flag on its third call, with part of the tree already read. The answer must
  // then be the error and not the partial sum.
  fs.before_stat = [&](const char*) {
    if (++reads == 3) abort_.set();
  };
  EXPECT_EQ(outcome(compute_folder_size(dir_.path().string(), abort_, fs)), "Calculation aborted");
  EXPECT_TRUE(abort_.is_set());
  // sum_folder_size only reads the flag it is given. It is still set from the aborted run, so the
  // sum is 0.
  EXPECT_EQ(sum_folder_size(dir_.path().string(), abort_.flag()), 0u);

  // The next calculation clears the flag itself, even one that fails its check.
  EXPECT_EQ(outcome(compute_folder_size(at("missing"), abort_)), "Path does not exist: " + at("missing"));
  EXPECT_FALSE(abort_.is_set());
  // Setting the flag before a calculation starts does not stop it, since the flag is cleared on
  // entry; only a set during the run aborts.
  abort_.set();
  EXPECT_EQ(outcome(compute_folder_size(dir_.path().string(), abort_)), "127");
}

// Helper jobs posted to threads of the test's own: they join in while the
// sum runs; jobs held back until it has ended find nothing left to do.
class Helpers {
 public:
  // Keeps the first held_back jobs and starts a thread for each later one. The returned function
  // captures this, so the Helpers object must outlive the sum that uses it.
  WorkSharing sharing(unsigned count, unsigned held_back) {
    return {[this, held_back](std::function<void()> job) {
              // Covers both vectors, so jobs may be posted from more than one thread at a time.
              std::lock_guard lock(mutex_);
              if (held_.size() < held_back) {
                held_.push_back(std::move(job));
              } else {
                threads_.emplace_back(std::move(job));
              }
            },
            count};
  }
  // Joins first, because destroying a joinable std::thread ends the process. The held jobs run
  // last, after the sum has returned, and must cope with finding it over.
  ~Helpers() {
    for (auto& thread : threads_) thread.join();
    for (auto& job : held_) job();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::function<void()>> held_;
};

TEST(FolderSizeShared, HelpersGiveTheSameSumAndStopOnAbort) {
  test::TempDir dir(test::scratch_parent());
  std::uint64_t expected = 0;
  for (int a = 0; a < 12; ++a) {
    for (int b = 0; b < 6; ++b) {
      const auto folder = dir.path() / std::to_string(a) / std::to_string(b);
      stdfs::create_directories(folder);
      for (int f = 0; f < 10; ++f) {
        // Sizes run from 0 (0 + 0 + 0) to 25 (11 + 5 + 9) bytes, so the shares of the folders
        // differ. The 720 files add up to 9000.
        test::write_file(folder / std::to_string(f), std::string(a + b + f, 'x'));
        expected += a + b + f;
      }
    }
  }
  const std::atomic<bool> running{false};
  // Each pair is the helper count and how many jobs are held back. With {1, 1} the first job
  // posted waits until the sum has returned, so the sum must finish without it.
  for (const auto& [count, held_back] : {std::pair{7u, 0u}, {3u, 2u}, {1u, 1u}}) {
    // Declared inside the loop so that each round's threads are joined and its held jobs run
    // before the next round starts.
    Helpers helpers;
    EXPECT_EQ(sum_folder_size(dir.path().string(), running, system_item_file_system(),
                              helpers.sharing(count, held_back)),
              expected);
  }

  CalculationAbortFlag abort;
  test::FaultyWalkFileSystem fs;
  // Atomic because the hook may run on several threads at once; exactly one of them sees the count
  // reach 200.
  std::atomic<int> reads{0};
  fs.before_stat = [&](const char*) {
    if (++reads == 200) abort.set();
  };
  // Declared after abort, fs and reads, so it is destroyed first and its threads are joined while
  // the objects they use still exist.
  Helpers helpers;
  EXPECT_EQ(outcome(compute_folder_size(dir.path().string(), abort, fs, helpers.sharing(5, 0))),
            "Calculation aborted");
  // The tree has 720 files and 84 folders. The bound lies well below that total but above 200, as
  // other threads may finish reads already begun when the flag is set.
  EXPECT_LT(reads.load(), 400);
}

}  // namespace
}  // namespace tx::fs
