/*
 * Checks how two folder trees become rows with a state and a reason. Most tests create files under
 * the left and right roots, run a whole comparison and look up rows by relative path. A file
 * system wrapper stands in where real folders cannot easily produce the condition, such as a
 * refused folder, a listing that breaks off, a mount or a cancel in mid-scan. Trouble below a root
 * becomes an error row and the run completes, while an unreadable root fails the run. The last
 * tests cover the progress events and cancelling.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <set>

#include "platform/item_file_system.h"
#include "platform/os_error.h"
#include "sync/sync_scan.h"
#include "sync_fixture.h"

namespace tx::sync_test {
namespace {

namespace fsys = std::filesystem;


// Faults a test cannot cause with full rights, by folder or entry name.
class FaultyFileSystem : public platform::ItemFileSystem {
 public:
  std::set<std::string> unopenable;        // entry names open_subfolder refuses (EACCES)
  std::string failing_listing;             // folder name whose second listing step fails (EIO)
  std::string foreign_device;              // entry name reported on another device
  // Called with the entry name before the real stat, so a test can act at a known moment of the
  // scan.
  std::function<void(const char*)> on_stat;

  int stat_at(int dir_fd, const char* name, bool follow, struct statx& out) const override {
    if (on_stat) on_stat(name);
    const int result = ItemFileSystem::stat_at(dir_fd, name, follow, out);
    if (result == 0 && name == foreign_device) {
      // With an empty mask the attributes claim nothing, so a mount root flag cannot be relied on
      // and the changed device number is what remains to tell.
      out.stx_attributes_mask = 0;
      out.stx_dev_minor += 1;
    }
    return result;
  }
  int open_subfolder(int dir_fd, const char* name, bool follow, platform::FileHandle& out) const override {
    // The error number is the return value, as in the base class, and `out` is left alone.
    if (unopenable.contains(name)) return EACCES;
    return ItemFileSystem::open_subfolder(dir_fd, name, follow, out);
  }
  int read_directory(int dir_fd, std::span<char> buffer, std::size_t& got) const override {
    // Looking up the link for each step is needed only when a listing is meant to fail.
    if (!failing_listing.empty()) {
      char link[64];
      // Only a descriptor arrives here, so the folder's name is recovered through the link the
      // kernel keeps for it.
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir_fd);
      std::error_code ignored;
      const auto path = fsys::read_symlink(link, ignored);
      if (path.filename() == failing_listing) {
        // `exchange` returns the earlier value: the first step sees false and lists, and every
        // later step sees true and fails. The flag is not reset, so use a new object for each
        // comparison.
        if (failed_once_.exchange(true)) return EIO;
        // One entry only, so the step after it fails.
        const int result = ItemFileSystem::read_directory(dir_fd, buffer.first(32), got);
        if (result != 0 || got == 0) return result;
        return 0;
      }
    }
    return ItemFileSystem::read_directory(dir_fd, buffer, got);
  }

 private:
  // Mutable because the overridden methods are const, and atomic because the two sides are scanned
  // at once through the same object.
  mutable std::atomic<bool> failed_once_{false};
};

using SyncComparisonTest = SyncFixture;

TEST_F(SyncComparisonTest, StatesAndReasonsFollowTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    // An empty side means that the file is not created there.
    std::optional<std::pair<std::size_t, std::int64_t>> left, right;  // size, time
    bool ignore_date;
    const char* state;
    const char* reason;
  };
  // Times are in milliseconds. A gap of 1999 still counts as the same date and 2000 does not, so
  // the tolerance ends just below two seconds.
  const Case cases[] = {
      {"same", {{10, kT}}, {{10, kT}}, false, "equal", "Size and date match"},
      {"ms1999", {{10, kT}}, {{10, kT + 1999}}, false, "equal", "Size and date match"},
      {"ms2000", {{10, kT}}, {{10, kT + 2000}}, false, "different", "Timestamp differs"},
      {"size", {{10, kT}}, {{11, kT}}, false, "different", "Size differs"},
      {"both", {{10, kT}}, {{11, kT + 5000}}, false, "different", "Size and date differ"},
      {"only-left", {{1, kT}}, std::nullopt, false, "unique-left", "Only on left"},
      {"only-right", std::nullopt, {{1, kT}}, false, "unique-right", "Only on right"},
  };
  // All cases share one pair of roots, so the names have to be unique; each becomes its own row in
  // a single comparison.
  for (const Case& c : cases) {
    if (c.left) make_file(left_ / c.name, c.left->first, c.left->second);
    if (c.right) make_file(right_ / c.name, c.right->first, c.right->second);
  }
  const auto session = compare(request());
  EXPECT_EQ(status(*session).phase, "complete");
  const auto found = rows(*session);
  for (const Case& c : cases) {
    ASSERT_TRUE(found.contains(c.name)) << c.name;
    EXPECT_EQ(found.at(c.name).state, c.state) << c.name;
    EXPECT_EQ(found.at(c.name).reason, c.reason) << c.name;
  }
}

// Both pairs are a minute apart. Ignoring dates makes "a" equal, but once the sizes differ, as for
// "b", the reason still names the date too.
TEST_F(SyncComparisonTest, IgnoreDateOnlyForgivesTimesOfEqualSizes) {
  make_file(left_ / "a", 10, kT);
  make_file(right_ / "a", 10, kT + 60'000);
  make_file(left_ / "b", 10, kT);
  make_file(right_ / "b", 11, kT + 60'000);
  const auto found = rows(*compare(request("", true, /*ignore_date=*/true)));
  EXPECT_EQ(found.at("a").reason, "Size and date match");
  EXPECT_EQ(found.at("b").reason, "Size and date differ");
}

TEST_F(SyncComparisonTest, FoldersTypeConflictsAndSpecialFiles) {
  fsys::create_directories(left_ / "dir");
  fsys::create_directories(right_ / "dir");
  make_file(left_ / "dir/f", 3, kT);
  make_file(right_ / "dir/f", 3, kT);
  make_file(left_ / "clash", 1, kT);
  fsys::create_directories(right_ / "clash");
  // A named pipe is neither a file nor a folder. It exists on the left only, yet its state is
  // "reparse" and not "unique-left".
  ASSERT_EQ(::mkfifo((left_ / "pipe").c_str(), 0600), 0);
  const auto found = rows(*compare(request()));
  EXPECT_EQ(found.at("dir").state, "equal");
  EXPECT_EQ(found.at("dir").reason, "Directory exists on both sides");
  EXPECT_EQ(found.at("dir/f").state, "equal");
  EXPECT_EQ(found.at("clash").state, "type-conflict");
  EXPECT_EQ(found.at("clash").reason, "One side is a file and the other is a folder");
  EXPECT_FALSE(found.at("clash").is_dir);  // the left's flag
  EXPECT_EQ(found.at("pipe").left_kind, "other-reparse-file");
  EXPECT_TRUE(found.at("pipe").left_reparse);
  EXPECT_EQ(found.at("pipe").state, "reparse");
}

TEST_F(SyncComparisonTest, LinksAreDescribedNeverFollowedAndTheirSubtreesPruned) {
  // a/b is a link on the left and a real folder on the right.
  fsys::create_directories(left_ / "a");
  fsys::create_directories(left_ / "target");
  fsys::create_directory_symlink(left_ / "target", left_ / "a/b");
  // The right side has a real file below a/b, which must vanish because the left side's a/b is a
  // link. The siblings "a/b2" and "a/b.txt" share the same beginning and must stay, so pruning has
  // to stop at the path separator.
  make_file(right_ / "a/b/inner.txt", 1, kT);
  make_file(left_ / "a/b2/x", 1, kT);
  make_file(right_ / "a/b2/x", 1, kT);
  make_file(left_ / "a/b.txt", 1, kT);
  // Links on both sides: same target, then different targets; a dangling one.
  fsys::create_symlink("same", left_ / "s1");
  // Neither target exists. Links are compared by the target they store, not by what it leads to.
  fsys::create_symlink("same", right_ / "s1");
  fsys::create_symlink("one", left_ / "s2");
  fsys::create_symlink("two", right_ / "s2");
  fsys::create_symlink("nowhere", left_ / "dangling");

  const auto found = rows(*compare(request()));
  EXPECT_EQ(found.at("a/b").left_kind, "symlink-directory");
  EXPECT_EQ(found.at("a/b").left_reparse_tag, 0xA000000CLL);
  EXPECT_EQ(found.at("a/b").left_link_target, (left_ / "target").string());
  EXPECT_TRUE(found.at("a/b").is_dir);
  EXPECT_EQ(found.at("a/b").state, "reparse");
  EXPECT_EQ(found.at("a/b").reason, "Reparse point and destination object have different identities");
  EXPECT_FALSE(found.contains("a/b/inner.txt"));
  EXPECT_TRUE(found.contains("a/b2/x"));
  EXPECT_TRUE(found.contains("a/b.txt"));
  EXPECT_EQ(found.at("s1").reason, "Matching reparse points (not traversed)");
  EXPECT_EQ(found.at("s2").reason, "Reparse point and destination object have different identities");
  // With nothing behind the link to show a folder, it is described as a link to a file.
  EXPECT_EQ(found.at("dangling").left_kind, "symlink-file");
  EXPECT_EQ(found.at("dangling").reason, "Reparse point exists on one side only (not traversed)");
}

TEST_F(SyncComparisonTest, PruningCoversMoreThanOneBatchOfReparseRows) {
  // Each name is a link on the left and a folder with one child on the right. The 300 children
  // must all be pruned, so the total equals the number of links; a child left behind from any
  // batch would raise it.
  for (int i = 0; i < 300; ++i) {
    const auto name = fmt::format("l{:03}", i);
    fsys::create_symlink("t", left_ / name);
    make_file(right_ / name / "child", 1, kT);
  }
  const auto session = compare(request());
  EXPECT_EQ(count_rows(*session, "state='reparse'"), 300);
  EXPECT_EQ(count_rows(*session), 300);
}

// The folder is an ordinary one that only reports another device. It gets a row without a link
// target, and the file inside it gets none.
TEST_F(SyncComparisonTest, MountRootsAreJunctionsAndNotWalked) {
  FaultyFileSystem fs;
  fs.foreign_device = "mnt";
  make_file(left_ / "mnt/inside", 1, kT);
  const auto found = rows(*compare(request(), fs));
  EXPECT_EQ(found.at("mnt").left_kind, "junction");
  EXPECT_EQ(found.at("mnt").left_reparse_tag, 0xA0000003LL);
  EXPECT_FALSE(found.at("mnt").left_link_target);
  EXPECT_FALSE(found.contains("mnt/inside"));
}

TEST_F(SyncComparisonTest, PatternsMatchFilesOnlyAndSubfoldersCanBeLeftOut) {
  for (const char* name : {"a.jpg", "B.JPG", "c.png", "noext", "sub/d.Jpg", "sub/e.txt"}) {
    make_file(left_ / name, 1, kT);
  }
  // Case is ignored, and "sub" keeps its row although it does not match, since patterns choose
  // among files only.
  auto found = rows(*compare(request("*.jpg")));
  EXPECT_EQ((std::set<std::string>{"a.jpg", "B.JPG", "sub", "sub/d.Jpg"}),
            [&] { std::set<std::string> keys; for (auto& [k, v] : found) keys.insert(k); return keys; }());
  // Six files and the folder "sub" make 7 rows. A blank pattern lets everything through, and so
  // does "*.*", even for "noext", which has no dot.
  EXPECT_EQ(rows(*compare(request("  "))).size(), 7u);
  EXPECT_EQ(rows(*compare(request("*.*"))).size(), 7u);
  // Leaving out subfolders still lists the folder itself, only not what is in it.
  found = rows(*compare(request("", /*subdirs=*/false)));
  EXPECT_TRUE(found.contains("sub"));
  EXPECT_FALSE(found.contains("sub/d.Jpg"));
}

TEST(SyncPattern, MatchesWholeNamesByCharacter) {
  struct Case { const char* pattern; const char* name; bool matches; };
  // "?" stands for one character and not one byte, which the two-byte "é" shows. "*" may also
  // stand for nothing, so "**" matches an empty name.
  const Case cases[] = {
      {"a?c", "abc", true},  {"a?c", "ac", false},   {"a?c", "abcd", false}, {"*", "noext", true},
      {"*.jpg", "x.jpg", true}, {"*.jpg", "x.jpeg", false}, {"a*b*c", "aXbYbc", true},
      {"?", "é", true},       {"*x", "", false},      {"**", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sync_pattern_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  // Patterns are trimmed and put in lower case before use.
  EXPECT_EQ(effective_sync_pattern(" *.JPG "), "*.jpg");
  EXPECT_EQ(effective_sync_pattern(""), "*");
  EXPECT_EQ(effective_sync_pattern("*.*"), "*");
  // A dot at the very start or the very end gives no extension. Otherwise the text after the last
  // dot counts, in lower case.
  EXPECT_EQ(sync_extension(".bashrc"), "");
  EXPECT_EQ(sync_extension("a.tar.GZ"), "gz");
  EXPECT_EQ(sync_extension("end."), "");
}

// Names are paired exactly as spelled. "Photo.JPG" and "photo.jpg" do not meet across the sides,
// and "A.txt" and "a.txt" do not replace each other on one side.
TEST_F(SyncComparisonTest, NamesDifferingInCaseAreRowsOfTheirOwn) {
  make_file(left_ / "Photo.JPG", 1, kT);
  make_file(right_ / "photo.jpg", 1, kT);
  make_file(left_ / "A.txt", 1, kT);
  make_file(left_ / "a.txt", 2, kT);
  const auto found = rows(*compare(request()));
  EXPECT_EQ(found.at("Photo.JPG").state, "unique-left");
  EXPECT_EQ(found.at("photo.jpg").state, "unique-right");
  EXPECT_EQ(found.at("A.txt").state, "unique-left");
  EXPECT_EQ(found.at("a.txt").state, "unique-left");
}

TEST_F(SyncComparisonTest, NamesThatAreNotUtf8BecomeOneUnreadableRowEach) {
  // The literal is split because "1" is a hex digit and would otherwise be read as part of the
  // escape.
  make_file(left_ / "bad\xff" "1", 1, kT);
  make_file(left_ / "bad\xfe" "2", 1, kT);
  const auto found = rows(*compare(request()));
  std::vector<std::string> errors;
  // Such a name cannot serve as a key, so each row gets a generated one. The two must differ, or
  // one file would hide the other.
  for (const auto& [rel, facts] : found) {
    EXPECT_EQ(facts.left_kind, "unreadable");
    EXPECT_EQ(facts.state, "error");
    EXPECT_TRUE(rel.starts_with("<unreadable-")) << rel;
    errors.push_back(facts.reason);
  }
  ASSERT_EQ(errors.size(), 2u);
  // The three bytes are the UTF-8 form of the replacement character, which takes the place of the
  // invalid byte.
  for (const auto& error : errors) EXPECT_TRUE(error.starts_with("File name is not valid UTF-8: bad\xEF\xBF\xBD")) << error;
}

TEST_F(SyncComparisonTest, UnreadableFoldersAndListingErrorsBecomeErrorRows) {
  FaultyFileSystem fs;
  fs.unopenable = {"locked"};
  fs.failing_listing = "flaky";
  make_file(left_ / "locked/x", 1, kT);
  make_file(right_ / "locked/x", 1, kT);
  // With 40 entries the listing is still unfinished after the first short step, so the failing
  // second step is reached.
  for (int i = 0; i < 40; ++i) make_file(left_ / fmt::format("flaky/f{:02}", i), 1, kT);
  const auto session = compare(request(), fs);
  // Neither problem stops the run.
  EXPECT_EQ(status(*session).phase, "complete");
  const auto found = rows(*session);
  const std::string denied = platform::os_error_text(EACCES);
  EXPECT_EQ(found.at("locked").left_kind, "unreadable");
  EXPECT_EQ(found.at("locked").state, "error");
  EXPECT_EQ(found.at("locked").reason, denied);
  EXPECT_FALSE(found.contains("locked/x"));
  bool listing_error = false;
  for (const auto& [rel, facts] : found) {
    // The end of the generated key is not fixed, so the row is found by its beginning.
    if (rel.starts_with("flaky/<unreadable-")) {
      listing_error = true;
      EXPECT_EQ(facts.left_error, platform::os_error_text(EIO));
    }
  }
  EXPECT_TRUE(listing_error);
}

TEST_F(SyncComparisonTest, AnUnreadableRootFailsTheComparison) {
  // No fault is set, so the wrapper passes everything on; the missing root alone causes the
  // failure.
  FaultyFileSystem fs;
  auto req = request();
  req.left_root = (temp_.path() / "missing").string();
  const auto session = compare(req, fs);
  const auto progress = status(*session);
  EXPECT_EQ(progress.phase, "failed");
  EXPECT_EQ(progress.error, fmt::format("Cannot read {}: {}", req.left_root, platform::os_error_text(ENOENT)));
}

// Both sides are scanned at once: a side that cannot be read stops the
// other, and its text is the answer, the left side's when both fail.
TEST_F(SyncComparisonTest, AFailingSideStopsTheOtherAndTheLeftFailureComesFirst) {
  // Gives the left scan plenty of work while the right side fails at its root.
  for (int i = 0; i < 3000; ++i) make_file(left_ / fmt::format("d{}", i % 30) / fmt::format("f{:04}", i), 1, kT);
  const std::string missing_left = (temp_.path() / "missing-left").string();
  const std::string missing_right = (temp_.path() / "missing-right").string();
  const struct {
    std::string left, right, error_root;
  } cases[] = {{left_.string(), missing_right, missing_right}, {missing_left, missing_right, missing_left}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left + " | " + c.right);
    auto req = request();
    req.left_root = c.left;
    req.right_root = c.right;
    const auto session = compare(req);
    const auto progress = status(*session);
    EXPECT_EQ(progress.phase, "failed");
    // Stopping the healthy side must not be reported as a cancel by the user.
    EXPECT_FALSE(progress.cancelled);
    EXPECT_EQ(progress.error, fmt::format("Cannot read {}: {}", c.error_root, platform::os_error_text(ENOENT)));
  }
}

TEST_F(SyncComparisonTest, ProgressEndsWithOneFinalEventInKeyOrder) {
  make_file(left_ / "a", 1, kT);
  const auto session = compare(request());
  const auto sent = events();
  ASSERT_GE(sent.size(), 3u);  // each scan's final count, then the end
  EXPECT_EQ(sent.back().status.phase, "complete");
  EXPECT_TRUE(sent.back().status.complete);
  // Compared as whole text, so the order of the keys counts. Doubled braces are how the format
  // string writes single ones.
  EXPECT_EQ(json::to_text(sent.back()),
            fmt::format(R"({{"sessionId":"{}","generation":{},"status":{{"phase":"complete","scannedLeft":1,)"
                        R"("scannedRight":0,"complete":true,"cancelled":false,"error":null}}}})",
                        session->id, session->generation));
  const SyncSummary summary = *session->summary.lock();
  EXPECT_EQ(summary.total, 1u);
  EXPECT_EQ(summary.unique_left, 1u);
}

TEST_F(SyncComparisonTest, CancelEndsTheRunAsCancelledOrFailedByWhereItStops) {
  make_file(left_ / "a", 1, kT);
  FaultyFileSystem fs;
  SessionPointer cancelled_session;
  // A cancel met by the scan: phase "cancelled", no error, right never scanned.
  {
    // The session is put together by hand because the callback needs it before the run starts. The
    // database has to exist before the comparison writes to it.
    const auto generation = registry_.take_generation();
    const auto id = fmt::format("sync-{}-0", generation);
    const auto database = registry_.work_folder() / (id + ".sqlite");
    ASSERT_TRUE(create_sync_database(database).has_value());
    cancelled_session = std::make_shared<SyncSession>(id, database, left_.string(), right_.string(), generation);
    // The very first stat sets the flag, so the scan meets the cancel at its start, whatever the
    // timing.
    fs.on_stat = [&](const char*) { cancelled_session->cancelled.store(true); };
    run_sync_comparison(*cancelled_session, request(), {}, fs);
  }
  auto progress = status(*cancelled_session);
  EXPECT_EQ(progress.phase, "cancelled");
  EXPECT_TRUE(progress.cancelled);
  // A cancel met while scanning is an outcome of its own, so the error stays unset.
  EXPECT_FALSE(progress.error);
  EXPECT_EQ(progress.scanned_right, 0u);

  // Classification refuses a cancelled session: phase "failed" with its text.
  auto connection = open_sync_database(cancelled_session->database_path).value();
  EXPECT_EQ(classify_sync_rows(connection, false, *cancelled_session).error().text(), "Sync session was cancelled");
}

}  // namespace
}  // namespace tx::sync_test
