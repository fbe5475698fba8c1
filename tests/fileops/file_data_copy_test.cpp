// One file and one link copied: every data path and both kinds of
// temporary give the same file, and no way of failing leaves a name behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "fileops/file_data_copy.h"
#include "fileops/link_copy.h"
#include "fileops/source_snapshot.h"
#include "test_support/files.h"
#include "test_support/open_watch.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using tx::test::names_in;
using tx::test::read_file;
using tx::test::write_file;

// Every 4 KiB block differs, so a chunk copied twice or skipped shows.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t block = 0; block * 4096 < size; ++block) {
    bytes.replace(block * 4096, 8, fmt::format("{:08x}", block));
  }
  return bytes;
}

struct DataPath {
  bool named_temporary;
  bool plain_copy;
};

class FileDataCopy : public ::testing::TestWithParam<DataPath> {
 protected:
  void SetUp() override {
    testing::force_named_temporaries(GetParam().named_temporary);
    testing::force_plain_data_copy(GetParam().plain_copy);
    fs::create_directories(folder_);
  }
  void TearDown() override {
    testing::force_named_temporaries(false);
    testing::force_plain_data_copy(false);
  }
  fs::path source() const { return dir_.path() / "source.bin"; }
  fs::path target() const { return folder_ / "copy.bin"; }

  tx::test::TempDir dir_;
  fs::path folder_ = dir_.path() / "out";
};

TEST_P(FileDataCopy, CopiesInChunksBehindTheGateAndNamesTheFileOnlyWhenWhole) {
  const std::string bytes = patterned(20U << 20);
  write_file(source(), bytes);
  int gates = 0;
  auto copied = copy_regular_file(source(), target(), PublishMode::KeepExisting,
                                  [&](std::uint64_t) { return ++gates, false; });
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_file(target()), bytes);
  EXPECT_GE(gates, 1);
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"copy.bin"});
}

TEST_P(FileDataCopy, AStopAtTheGateLeavesNoNameAndNoTemporary) {
  write_file(source(), patterned(20U << 20));
  auto copied = copy_regular_file(source(), target(), PublishMode::KeepExisting,
                                  [](std::uint64_t copied) { return copied > 0; });
  if (copied) GTEST_SKIP() << "the whole file was shared in one step";
  EXPECT_EQ(copied.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_P(FileDataCopy, ASourceWrittenWhileItIsCopiedFailsAndLeavesNothing) {
  write_file(source(), patterned(1U << 20));
  bool rewritten = false;
  auto copied = copy_regular_file(source(), target(), PublishMode::KeepExisting,
                                  [&](std::uint64_t) {
                                    if (!std::exchange(rewritten, true)) write_file(source(), "short");
                                    return false;
                                  });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "Source changed after planning: " + source().string() +
                                       ". Restart the copy to use the new source state.");
  EXPECT_TRUE(fs::is_empty(folder_));
}

// The open source keeps its data: the copy is the whole file as it was.
TEST_P(FileDataCopy, ASourceDeletedWhileItIsCopiedIsCopiedWhole) {
  const std::string bytes = patterned(1U << 20);
  write_file(source(), bytes);
  auto copied = copy_regular_file(source(), target(), PublishMode::KeepExisting,
                                  [&](std::uint64_t) { return fs::remove(source()), false; });
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(read_file(target()), bytes);
}

TEST_P(FileDataCopy, ATakenNameIsRefusedUnlessReplacingAndReplacingSwapsInOneStep) {
  write_file(source(), "new");
  write_file(target(), "old");
  auto kept = copy_regular_file(source(), target(), PublishMode::KeepExisting,
                                [](std::uint64_t) { return false; });
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().os_code(), EEXIST);
  EXPECT_EQ(read_file(target()), "old");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"copy.bin"});
  ASSERT_TRUE(copy_regular_file(source(), target(), PublishMode::ReplaceExisting,
                                [](std::uint64_t) { return false; }));
  EXPECT_EQ(read_file(target()), "new");
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"copy.bin"});
}

// A planned source is compared with its snapshot on the opened file; the
// lease that holds writers off is let go at a gate between chunks, or at
// the first one when a pause is asked for, after which the copy is checked
// against a change as an unplanned one is.
TEST_P(FileDataCopy, APlannedSourceChangedSincePlanningOrWhileCopiedFailsAndLeavesNothing) {
  const std::string changed_text =
      "Source changed after planning: " + source().string() + ". Restart the copy to use the new source state.";
  enum class When { BeforeTheCopy, AtTheFirstGate, BetweenChunks };
  for (const When when : {When::BeforeTheCopy, When::AtTheFirstGate, When::BetweenChunks}) {
    write_file(source(), patterned(when == When::BetweenChunks ? 20U << 20 : 1U << 20));
    const SourceSnapshot planned = read_source_snapshot(source()).value();
    if (when == When::BeforeTheCopy) write_file(source(), "short");
    bool rewritten = false;
    auto copied = copy_planned_file(source(), target(), planned, PublishMode::KeepExisting,
                                    [&](std::uint64_t copied) {
                                      const bool now = when == When::AtTheFirstGate || copied > 0;
                                      if (now && !std::exchange(rewritten, true)) write_file(source(), "short");
                                      return false;
                                    },
                                    [&] { return when == When::AtTheFirstGate; });
    if (when == When::BetweenChunks && !rewritten) continue;  // shared in one step
    ASSERT_FALSE(copied) << static_cast<int>(when);
    EXPECT_EQ(copied.error().text(), changed_text) << static_cast<int>(when);
    EXPECT_TRUE(fs::is_empty(folder_)) << static_cast<int>(when);
  }
}

// The copy is made with the source's permission bits where the folder lets
// it, and given them afterwards where a umask takes some away; set-id bits
// survive the data written after them. (What a folder does to a mode is
// learnt once per folder: the process's umask is taken to stay as it is,
// so each mask here gets folders of its own.)
TEST_P(FileDataCopy, APlannedCopyHasTheSourcesModeAndTimesWhateverTheUmask) {
  for (const mode_t mask : {022, 077}) {
    const fs::path folder = folder_ / fmt::format("umask-{:o}", mask);
    fs::create_directories(folder);
    const mode_t previous = ::umask(mask);
    for (const mode_t mode : {0644, 0600, 0755, 0444, 02755}) {
      for (const char* copy_name : {"first", "second"}) {
        write_file(source(), "data");
        ASSERT_EQ(::chmod(source().c_str(), mode), 0);
        const SourceSnapshot planned = read_source_snapshot(source()).value();
        const fs::path copy = folder / fmt::format("{}-{:o}", copy_name, mode);
        auto copied = copy_planned_file(source(), copy, planned, PublishMode::KeepExisting,
                                        [](std::uint64_t) { return false; }, nullptr);
        ASSERT_TRUE(copied) << copied.error().text();
        struct stat original {}, made {};
        ASSERT_EQ(::stat(source().c_str(), &original), 0);
        ASSERT_EQ(::stat(copy.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 07777, mode) << copy;
        EXPECT_EQ(made.st_mtim.tv_sec, original.st_mtim.tv_sec) << copy;
        EXPECT_EQ(made.st_mtim.tv_nsec, original.st_mtim.tv_nsec) << copy;
        EXPECT_EQ(read_file(copy), "data");
      }
    }
    ::umask(previous);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, FileDataCopy,
                         ::testing::Values(DataPath{false, false}, DataPath{false, true},
                                           DataPath{true, false}, DataPath{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.named_temporary ? "Named" : "Unnamed") +
                                  (info.param.plain_copy ? "ReadWrite" : "SharedOrRanges");
                         });

// Whether or not the caller saw a regular file there a moment before (a
// look the FIFO came after), a FIFO in the file's place is refused before
// anything is read and without waiting for a writer; unless the caller
// vouched for the kind, it is not even opened.
TEST(FileDataCopySpecial, AFifoInAFilesPlaceIsNeverReadNorWaitedOn) {
  for (const SourceSeen seen : {SourceSeen::NotChecked, SourceSeen::RegularFile}) {
    tx::test::TempDir dir;
    const fs::path pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const tx::test::OpenWatch watch(pipe);
    ASSERT_TRUE(watch.watching());
    auto copied = copy_regular_file(pipe, dir.path() / "copy", PublishMode::KeepExisting,
                                    [](std::uint64_t) { return false; }, seen);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), "Source changed after planning: " + pipe.string() +
                                         ". Restart the copy to use the new source state.");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pipe"});
    // Opened (never read) only on the caller's word, which also shows the
    // watch sees an open of a FIFO.
    EXPECT_EQ(watch.touched(), seen == SourceSeen::RegularFile);
  }
}

TEST(LinkCopy, TheLinkTextIsCopiedAndATakenNameLeavesNoHiddenLink) {
  tx::test::TempDir dir;
  fs::create_symlink("../somewhere/not-there", dir.path() / "link");
  fs::create_directories(dir.path() / "out");
  const fs::path copy = dir.path() / "out" / "link";
  ASSERT_TRUE(copy_symbolic_link(dir.path() / "link", copy, PublishMode::KeepExisting));
  EXPECT_EQ(fs::read_symlink(copy), "../somewhere/not-there");
  EXPECT_EQ(link_copy_matches(dir.path() / "link", copy), true);

  auto taken = copy_symbolic_link(dir.path() / "link", copy, PublishMode::KeepExisting);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().os_code(), EEXIST);
  EXPECT_EQ(names_in(dir.path() / "out"), std::vector<std::string>{"link"});

  fs::remove(dir.path() / "link");
  fs::create_symlink("elsewhere", dir.path() / "link");
  EXPECT_EQ(link_copy_matches(dir.path() / "link", copy), false);
  ASSERT_TRUE(copy_symbolic_link(dir.path() / "link", copy, PublishMode::ReplaceExisting));
  EXPECT_EQ(fs::read_symlink(copy), "elsewhere");
  EXPECT_EQ(names_in(dir.path() / "out"), std::vector<std::string>{"link"});
}

}  // namespace
}  // namespace tx::fileops
