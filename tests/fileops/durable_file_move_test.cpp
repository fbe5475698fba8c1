// Files moved in one batch: each settles on its own (a taken name, a source
// changed after it was staged, a source folder or file exchanged just
// before the sources go), a batch dropped before it is finished leaves
// every source and nothing else, and a finished one leaves no temporary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileops/durable_file_move.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using tx::test::names_in;
using tx::test::read_file;
using tx::test::write_file;

const MoveGate kOpen = [](std::uint64_t) { return false; };

// What the hook run before the sources go exchanges (a plain function
// pointer cannot capture): the folder `in` for a link to `other`, or the
// file `in/a` for another file.
fs::path exchange_root;
void exchange_source_folder() {
  fs::rename(exchange_root / "in", exchange_root / "in-old");
  fs::create_directory_symlink(exchange_root / "other", exchange_root / "in");
}
void exchange_source_file() {
  fs::rename(exchange_root / "in" / "a", exchange_root / "in" / "a-old");
  write_file(exchange_root / "in" / "a", "newcomer");
}

class MoveBatch : public ::testing::Test {
 protected:
  MoveBatch() {
    fs::create_directories(in_);
    fs::create_directories(out_ / "sub");
  }
  // Stages in/{name} for out/{to}; "" when it was staged.
  std::string stage(const std::string& name, const std::string& to,
                    DestinationRule rule = DestinationRule::KeepExisting) {
    auto staged = batch_.stage((in_ / name).string(), (out_ / to).string(), rule, kOpen);
    return staged ? "" : staged.error().text();
  }
  ~MoveBatch() override { testing::set_before_sources_removed_hook(nullptr); }
  tx::test::TempDir dir_;
  fs::path in_ = dir_.path() / "in";
  fs::path out_ = dir_.path() / "out";
  FileMoveBatch batch_;
};

TEST_F(MoveBatch, EachFileSettlesOnItsOwnAndTheOthersMove) {
  for (const char* name : {"a", "b", "c", "d"}) write_file(in_ / name, std::string("new ") + name);
  ::chmod((in_ / "a").c_str(), 0640);
  const struct timespec times[2] = {{1000, 0}, {2000, 700}};
  ::utimensat(AT_FDCWD, (in_ / "a").c_str(), times, 0);
  write_file(out_ / "b", "old b");
  write_file(out_ / "d", "old d");
  EXPECT_EQ(stage("a", "a"), "");
  EXPECT_EQ(stage("b", "b"), "");  // the name is taken: only naming finds out
  EXPECT_EQ(stage("c", "sub/c"), "");
  EXPECT_EQ(stage("d", "d", DestinationRule::ReplaceExisting), "");
  EXPECT_EQ(batch_.size(), 4u);
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"b", "d", "sub"}));  // nothing named yet

  const std::vector<Result<void>> results = batch_.finish();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind(), ErrorKind::Exists);
  EXPECT_TRUE(results[2]);
  EXPECT_TRUE(results[3]);
  EXPECT_EQ(batch_.size(), 0u);

  EXPECT_EQ(names_in(in_), std::vector<std::string>{"b"});
  EXPECT_EQ(read_file(out_ / "b"), "old b");
  EXPECT_EQ(read_file(out_ / "d"), "new d");
  EXPECT_EQ(read_file(out_ / "sub" / "c"), "new c");
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"a", "b", "d", "sub"}));
  struct stat a {};
  ::stat((out_ / "a").c_str(), &a);
  EXPECT_EQ(a.st_mode & 07777, 0640u);
  EXPECT_EQ(a.st_mtim.tv_sec, 2000);
  EXPECT_EQ(a.st_mtim.tv_nsec, 700);
}

TEST_F(MoveBatch, ASourceWrittenAfterItWasStagedStaysWhereItIs) {
  write_file(in_ / "a", "first");
  write_file(in_ / "b", "b");
  EXPECT_EQ(stage("a", "a"), "");
  EXPECT_EQ(stage("b", "b"), "");
  write_file(in_ / "a", "written meanwhile");
  const std::vector<Result<void>> results = batch_.finish();
  ASSERT_FALSE(results[0]);
  EXPECT_NE(results[0].error().text().find("Source changed after planning"), std::string::npos);
  EXPECT_TRUE(results[1]);
  EXPECT_EQ(read_file(in_ / "a"), "written meanwhile");
  EXPECT_EQ(names_in(out_), (std::vector<std::string>{"b", "sub"}));
}

// The sources go from the folder they were read in: what the link leads to
// is not touched, though it holds the same names.
TEST_F(MoveBatch, AFolderExchangedForALinkBeforeTheSourcesGoLeavesWhatTheLinkLeadsTo) {
  write_file(in_ / "a", "a");
  write_file(in_ / "b", "b");
  fs::create_directories(dir_.path() / "other");
  write_file(dir_.path() / "other" / "a", "other a");
  write_file(dir_.path() / "other" / "b", "other b");
  EXPECT_EQ(stage("a", "a"), "");
  EXPECT_EQ(stage("b", "b"), "");
  exchange_root = dir_.path();
  testing::set_before_sources_removed_hook(&exchange_source_folder);
  for (const auto& result : batch_.finish()) EXPECT_TRUE(result);
  EXPECT_EQ(read_file(dir_.path() / "other" / "a"), "other a");
  EXPECT_EQ(read_file(dir_.path() / "other" / "b"), "other b");
  EXPECT_TRUE(names_in(dir_.path() / "in-old").empty());
  EXPECT_EQ(read_file(out_ / "a"), "a");
  EXPECT_EQ(read_file(out_ / "b"), "b");
}

TEST_F(MoveBatch, AFileExchangedBeforeTheSourcesGoStaysAndTheMovedOneIsWhole) {
  write_file(in_ / "a", "first");
  EXPECT_EQ(stage("a", "a"), "");
  exchange_root = dir_.path();
  testing::set_before_sources_removed_hook(&exchange_source_file);
  const std::vector<Result<void>> results = batch_.finish();
  ASSERT_FALSE(results[0]);
  EXPECT_EQ(results[0].error().text(), kSourceReplacedText);
  EXPECT_EQ(read_file(in_ / "a"), "newcomer");
  EXPECT_EQ(read_file(in_ / "a-old"), "first");
  EXPECT_EQ(read_file(out_ / "a"), "first");
}

TEST_F(MoveBatch, ABatchDroppedBeforeItsEndLeavesEverySourceAndNothingElse) {
  write_file(in_ / "a", std::string(3U << 20, 'a'));
  write_file(in_ / "b", "b");
  {
    FileMoveBatch dropped;
    EXPECT_TRUE(dropped.stage((in_ / "a").string(), (out_ / "a").string(),
                              DestinationRule::KeepExisting, kOpen));
    EXPECT_TRUE(dropped.stage((in_ / "b").string(), (out_ / "b").string(),
                              DestinationRule::ReplaceExisting, kOpen));
    // Stopped while the third file was written.
    write_file(in_ / "c", std::string(3U << 20, 'c'));
    const auto cancelled = dropped.stage((in_ / "c").string(), (out_ / "c").string(),
                                         DestinationRule::KeepExisting,
                                         [](std::uint64_t copied) { return copied > 0; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(dropped.size(), 2u);
  }
  EXPECT_EQ(names_in(in_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(names_in(out_), std::vector<std::string>{"sub"});
}

TEST_F(MoveBatch, RoomEndsAtItsFileCountOrItsBytesButALargeFileGoesAlone) {
  EXPECT_TRUE(batch_.has_room_for(kMostBatchedBytes * 4));  // an empty batch takes any file
  write_file(in_ / "a", "a");
  EXPECT_EQ(stage("a", "a"), "");
  EXPECT_TRUE(batch_.has_room_for(kMostBatchedBytes - 1));
  EXPECT_FALSE(batch_.has_room_for(kMostBatchedBytes));
  for (std::size_t n = 1; n < kMostBatchedFiles; ++n) {
    const std::string name = "f" + std::to_string(n);
    write_file(in_ / name, "");
    ASSERT_EQ(stage(name, name), "");
  }
  EXPECT_FALSE(batch_.has_room_for(0));
  for (const auto& result : batch_.finish()) EXPECT_TRUE(result);
  EXPECT_TRUE(names_in(in_).empty());
  EXPECT_EQ(names_in(out_).size(), kMostBatchedFiles + 1);
}

}  // namespace
}  // namespace tx::fileops
