// Listing one folder: what each kind of item becomes, the cap, the errors,
// the items that cannot be read, a folder large enough to be read on several
// threads, and the JSON reply.
#include "fs/directory_listing.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "platform/cloud_placeholder.h"
#include "platform/file_attributes.h"
#include "json/json.h"
#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

// The temporary stream flushes and closes at the end of the statement, so the bytes are on disk
// when this returns. Binary mode writes the content unchanged, and the default content creates an
// empty file. An existing file is truncated, and the parent folder must exist already.
void write_file(const stdfs::path& path, std::string_view content = "") {
  std::ofstream(path, std::ios::binary) << content;
}

// UTIME_OMIT leaves the access time alone, and AT_SYMLINK_NOFOLLOW stamps a link itself, which
// lets "to-file" carry a different time from "Beta". A failed ASSERT here ends only this helper:
// the calling test goes on, marked as failed.
void set_modified(const stdfs::path& path, std::int64_t seconds, long nanoseconds = 0) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Runs with the local time zone set to UTC, so the display texts are fixed.
class UtcTimeZone {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the variable is overwritten. tzset then makes the C library pick up the
  // new zone.
  UtcTimeZone() {
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores the state seen by the constructor whatever TZ holds by now, so a test may set a zone
  // of its own while the object lives.
  ~UtcTimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from TZ set to an empty text; the destructor
  // unsets the variable in the first case only.
  std::optional<std::string> previous_;
};

// emplace keeps the first entry of a name and drops later ones, so a listing that repeated an item
// would show up as a wrong map size. The entries are copied and do not depend on the vector
// afterwards.
std::map<std::string, DirectoryEntry> by_name(const std::vector<DirectoryEntry>& entries) {
  std::map<std::string, DirectoryEntry> named;
  for (const auto& entry : entries) named.emplace(entry.name, entry);
  return named;
}

// Keeps the order of the listing, which by_name loses, so the sorting tests compare through this
// one.
std::vector<std::string> names_of(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

TEST(AttributeLetters, FollowTheFixedOrderAndIgnoreOtherBits) {
  struct Case {
    std::uint32_t bits;
    std::string_view letters;
  };
  // The row with all bits set pins the complete letter order, and the last row proves that bits
  // without a letter add nothing.
  const Case cases[] = {
      {0, ""},
      {platform::kAttributeReadonly | platform::kAttributeHidden | platform::kAttributeArchive, "RHA"},
      {platform::kAttributeArchive | platform::kAttributeReparsePoint, "AL"},
      {platform::kAttributeDirectory, ""},
      {0xFFFF'FFFF, "RHSALOiPuC"},
      {platform::kAttributeRecallOnOpen | platform::kAttributeUnpinned, "iu"},
      {platform::kAttributeDirectory | 0x800 | 0x4000 | 0x2000, ""},  // compressed, encrypted, not indexed
  };
  for (const Case& c : cases) EXPECT_EQ(format_attribute_letters(c.bits), c.letters) << c.bits;
}

TEST(AttributeLetters, ComeFromPosixModeAndName) {
  // The read-only letter depends on the write bits: 0644 has one and gives nothing, 0444 has none.
  // Folders and links never get it in these cases, even with 0555 or 0444, and a leading dot adds
  // the hidden bit to files and links alike.
  EXPECT_EQ(posix_attribute_bits(S_IFREG | 0644, "a.txt"), 0u);
  EXPECT_EQ(posix_attribute_bits(S_IFREG | 0444, "a.txt"), platform::kAttributeReadonly);
  EXPECT_EQ(posix_attribute_bits(S_IFREG | 0444, ".a"), platform::kAttributeReadonly | platform::kAttributeHidden);
  EXPECT_EQ(posix_attribute_bits(S_IFDIR | 0555, "d"), platform::kAttributeDirectory);
  EXPECT_EQ(posix_attribute_bits(S_IFLNK | 0777, ".l"), platform::kAttributeReparsePoint | platform::kAttributeHidden);
  EXPECT_EQ(posix_attribute_bits(S_IFLNK | 0444, "l"), platform::kAttributeReparsePoint);
}

TEST(ModifiedTimes, PreciseTextIsNanosecondsSince1970InWholeHundreds) {
  EXPECT_EQ(format_modified_precise(file_time_from_unix(0, 0)), "0");
  // The stored time counts steps of 100 nanoseconds, so 99 are cut off rather than rounded up.
  EXPECT_EQ(format_modified_precise(file_time_from_unix(0, 99)), "0");
  EXPECT_EQ(format_modified_precise(file_time_from_unix(1'700'000'000, 123'456'789)),
            "1700000000123456700");
  // One second before 1970 plus 999,999,999 ns is cut to a single 100 ns step before 1970. Any
  // time before 1970 has no precise text, so the result is empty rather than a negative number.
  EXPECT_EQ(format_modified_precise(file_time_from_unix(-1, 999'999'999)), std::nullopt);
  // Far beyond 64-bit nanoseconds (year 30828) the text still holds every digit.
  EXPECT_EQ(format_modified_precise(std::numeric_limits<std::int64_t>::max()),
            "910692730085477580700");
  // Seconds too large for the 64-bit count stop at its maximum instead of wrapping round to a
  // negative time.
  EXPECT_EQ(file_time_from_unix(std::numeric_limits<std::int64_t>::max(), 0),
            std::numeric_limits<std::int64_t>::max());
  // The smallest input must stay on the early side too: had it wrapped to a large positive count,
  // a text would appear here.
  EXPECT_EQ(format_modified_precise(file_time_from_unix(std::numeric_limits<std::int64_t>::min(), 0)),
            std::nullopt);
}

TEST(ModifiedTimes, DisplayTextIsLocalTimeToTheMinute) {
  const UtcTimeZone utc;
  EXPECT_EQ(format_modified_local(0), "1970-01-01 00:00");
  // The time is 14:07:39, and the seconds are dropped, not rounded.
  EXPECT_EQ(format_modified_local(1'709'647'659), "2024-03-05 14:07");
  // One second before the epoch belongs to the minute 23:59. Cutting toward zero instead of
  // downward would show 00:00 of the next day.
  EXPECT_EQ(format_modified_local(-1), "1969-12-31 23:59");
  // The first number is 1601-01-01, the zero point of the stored file times, and one day less
  // checks that the display text also works before it.
  EXPECT_EQ(format_modified_local(-11'644'473'600 - 86'400), "1600-12-31 00:00");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  // POSIX zone texts count westward, so "CET-1" lies one hour east of UTC. The guard above puts
  // the earlier zone back when the test ends.
  EXPECT_EQ(format_modified_local(0), "1970-01-01 01:00");
}

// One folder holding every kind of item the panels show.
class ListingFixture : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test may add, mark or restamp items
  // without affecting the next one. Ten items are created here, and the tests below count on that
  // number.
  void SetUp() override {
    write_file(root() / "Beta", "12345");
    write_file(root() / "alpha", "1");
    stdfs::create_directory(root() / "zeta");
    write_file(root() / ".hidden");
    write_file(root() / "locked", "abc");
    // Replaces the mode with 0440, which has no write bit and therefore lists as "R". The content
    // has to be written before this step.
    stdfs::permissions(root() / "locked", stdfs::perms::owner_read | stdfs::perms::group_read);
    // The relative target is resolved from the folder holding the link, while "to-file" below
    // stores an absolute path. Both forms must come back exactly as stored.
    stdfs::create_directory_symlink("zeta", root() / "to-folder");
    stdfs::create_symlink(root() / "Beta", root() / "to-file");
    stdfs::create_symlink("nowhere", root() / "dangling");
    // The link names itself, so following it fails with ELOOP, whereas following "dangling" fails
    // because its target is absent.
    stdfs::create_symlink("loop", root() / "loop");
    // The byte 0xFF cannot occur in UTF-8, so the listing has to replace it to give valid text.
    write_file(root() / "bad\xFFname");
  }

  const stdfs::path& root() const { return dir_.path(); }

  test::TempDir dir_;
};

TEST_F(ListingFixture, DescribesEveryKindOfItem) {
  const UtcTimeZone utc;
  set_modified(root() / "alpha", 0);
  // One minute before 1970 still has a display text but no precise one, which shows that the two
  // fields are filled independently.
  set_modified(root() / "Beta", -60);
  set_modified(root() / "to-file", 1'709'647'659, 123'456'789);
  const auto listed = list_directory_entries(root().string(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  const auto entries = by_name(*listed);
  // The ten items from SetUp and nothing else: "." and ".." must not appear.
  ASSERT_EQ(entries.size(), 10u);

  const DirectoryEntry& alpha = entries.at("alpha");
  EXPECT_FALSE(alpha.is_dir);
  EXPECT_EQ(alpha.size, 1u);
  EXPECT_EQ(alpha.modified, "1970-01-01 00:00");
  // Exactly 1970 is a valid time and gives the text "0", unlike the missing value of an earlier
  // time.
  EXPECT_EQ(alpha.modified_precise, "0");
  EXPECT_EQ(alpha.attributes, "");
  EXPECT_FALSE(alpha.is_symlink);
  EXPECT_EQ(alpha.symlink_target, std::nullopt);
  EXPECT_EQ(alpha.cloud_status, std::nullopt);

  EXPECT_EQ(entries.at("Beta").modified, "1969-12-31 23:59");
  EXPECT_EQ(entries.at("Beta").modified_precise, std::nullopt);
  EXPECT_EQ(entries.at("locked").attributes, "R");
  EXPECT_EQ(entries.at(".hidden").attributes, "H");

  const DirectoryEntry& zeta = entries.at("zeta");
  EXPECT_TRUE(zeta.is_dir);
  EXPECT_EQ(zeta.size, 0u);
  EXPECT_EQ(zeta.attributes, "");

  const DirectoryEntry& to_folder = entries.at("to-folder");
  EXPECT_TRUE(to_folder.is_dir);
  EXPECT_TRUE(to_folder.is_symlink);
  EXPECT_EQ(to_folder.size, 0u);
  EXPECT_EQ(to_folder.attributes, "L");
  EXPECT_EQ(to_folder.symlink_target, "zeta");

  // A link to a file shows the link's own size and time, not the target's.
  const DirectoryEntry& to_file = entries.at("to-file");
  EXPECT_FALSE(to_file.is_dir);
  EXPECT_TRUE(to_file.is_symlink);
  // The size of a link is the length of its stored target text, here the absolute path of "Beta",
  // and not the 5 bytes the file holds.
  EXPECT_EQ(to_file.size, (root() / "Beta").string().size());
  EXPECT_EQ(to_file.symlink_target, (root() / "Beta").string());
  EXPECT_EQ(to_file.modified, "2024-03-05 14:07");
  // The 123,456,789 ns set above end in 123456700, because the last two digits are lost in whole
  // hundreds.
  EXPECT_EQ(to_file.modified_precise, "1709647659123456700");

  // When the target cannot be reached, the item is still listed as a link and simply does not
  // count as a folder.
  for (const char* broken : {"dangling", "loop"}) {
    const DirectoryEntry& link = entries.at(broken);
    EXPECT_FALSE(link.is_dir) << broken;
    EXPECT_TRUE(link.is_symlink) << broken;
    EXPECT_EQ(link.attributes, "L") << broken;
  }
  EXPECT_EQ(entries.at("dangling").symlink_target, "nowhere");
  EXPECT_EQ(entries.at("loop").symlink_target, "loop");
  EXPECT_TRUE(entries.contains("bad\uFFFDname"));
}

TEST_F(ListingFixture, SortsFoldersFirstThenByLowerCasedName) {
  const auto listed = list_directory_entries(root().string(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  // A link to a folder sorts among the folders. "Beta" falls between "bad" and "dangling" because
  // names are compared in lower case; by raw bytes it would come before "alpha".
  EXPECT_EQ(names_of(*listed),
            (std::vector<std::string>{"to-folder", "zeta", ".hidden", "alpha", "bad\uFFFDname",
                                      "Beta", "dangling", "locked", "loop", "to-file"}));
}

TEST_F(ListingFixture, JsonReplyIsTheRecordCodecsText) {
  // The quote and backslash are in the link's target, so the comparison also covers escaping
  // inside symlink_target.
  stdfs::create_symlink("quote\"and\\slash", root() / "odd-target");
  const auto records = list_directory_entries(root().string(), std::nullopt);
  const auto json = list_directory_json(root().string(), std::nullopt);
  ASSERT_TRUE(records && json);
  EXPECT_EQ(*json, json::to_text(*records));
}

TEST(DirectoryListing, WritesOneEntryWithEveryKeyInOrder) {
  const UtcTimeZone utc;
  test::TempDir dir;
  write_file(dir.path() / "a", "xy");
  // 5,000 ns must keep its leading zeros in the fraction: 1709647659 is followed by 000005000.
  set_modified(dir.path() / "a", 1'709'647'659, 5'000);
  EXPECT_EQ(list_directory_json(dir.path().string(), std::nullopt).value(),
            R"([{"name":"a","is_dir":false,"size":2,"modified":"2024-03-05 14:07",)"
            R"("modified_precise":"1709647659000005000","attributes":"","is_symlink":false,)"
            R"("symlink_target":null,"cloud_status":null}])");
  test::TempDir empty;
  EXPECT_EQ(list_directory_json(empty.path().string(), std::nullopt).value(), "[]");
}

// A result larger than the limit tells a caller that the folder holds more: with 100 items, limit
// 99 gives 100 entries, while limit 100 also gives 100 and so means complete.
TEST(DirectoryListing, LimitReadsOneItemMoreThanAsked) {
  test::TempDir dir;
  for (int i = 0; i < 100; ++i) write_file(dir.path() / fmt::format("item{:03}", i));
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  // The largest limit guards the "one more" step, since adding one to it in 64 bits would wrap to
  // zero and list nothing.
  const Case cases[] = {
      {std::nullopt, 100}, {0, 1}, {5, 6}, {99, 100}, {100, 100},
      {std::numeric_limits<std::uint64_t>::max(), 100},
  };
  for (const Case& c : cases) {
    const auto listed = list_directory_entries(dir.path().string(), c.limit);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), c.expected) << c.limit.value_or(0);
    // Comparing plain names is enough here, because they are all lower-case files with zero-padded
    // numbers. Which items a capped listing picks is left open.
    EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
  }
}

TEST(DirectoryListing, LongPathsNeedNoPrefix) {
  test::TempDir dir;
  stdfs::path deep = dir.path();
  while (deep.string().size() <= 220) deep /= std::string(40, 'd');
  // The loop above stops once the path exceeds 220 characters. Each added name is 40 long, well
  // within the limit for a single name.
  stdfs::create_directories(deep);
  write_file(deep / "inner.txt");
  const auto listed = list_directory_entries(deep.string(), std::nullopt);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"inner.txt"});
}

TEST_F(ListingFixture, RefusesWhatIsNoListableFolder) {
  const std::string base = root().string();
  struct Case {
    std::string path;
    std::string error;
    ErrorKind kind;
  };
  // Checks follow links, so a dangling link counts as missing and a link to a file as no
  // directory. A path leading through a file counts as missing too. The last row passes its length
  // explicitly, since the text would otherwise end at the zero byte; a system call would stop
  // there as well and list the base folder instead.
  const Case cases[] = {
      {base + "/missing", "Path does not exist: " + base + "/missing", ErrorKind::NotFound},
      {base + "/Beta/inside", "Path does not exist: " + base + "/Beta/inside", ErrorKind::NotFound},
      {base + "/Beta", "Path is not a directory: " + base + "/Beta", ErrorKind::Invalid},
      {base + "/to-file", "Path is not a directory: " + base + "/to-file", ErrorKind::Invalid},
      {base + "/dangling", "Path does not exist: " + base + "/dangling", ErrorKind::NotFound},
      {base + "/loop",
       "Failed to inspect directory: Too many levels of symbolic links (os error 40)",
       ErrorKind::Invalid},
      {base + std::string("\0/zeta", 6), "Failed to inspect directory: Invalid argument (os error 22)",
       ErrorKind::Invalid},
  };
  for (const Case& c : cases) {
    const auto listed = list_directory_entries(c.path, std::nullopt);
    ASSERT_FALSE(listed) << c.path;
    EXPECT_EQ(listed.error().text(), c.error);
    EXPECT_EQ(listed.error().kind(), c.kind) << c.path;
  }
  // A link to a folder is listed as the folder.
  const auto through_link = list_directory_entries(base + "/to-folder", std::nullopt);
  ASSERT_TRUE(through_link);
  EXPECT_TRUE(through_link->empty());
}

// Makes chosen calls fail as they would for items that vanish, refuse access
// or cannot be followed; everything else goes to the kernel.
class FaultyFileSystem : public ItemFileSystem {
 public:
  // Names must match exactly, and "*" is a marker for all items rather than a pattern. The sets
  // have no lock, so fill them before a listing starts and leave them alone while it runs.
  std::set<std::string> unreadable;       // own metadata fails
  std::set<std::string> unfollowable;     // followed metadata fails
  std::set<std::string> unreadable_links;
  // Compared with the path text exactly as the listing passes it, so the tests insert full paths.
  std::set<std::string> unopenable;       // listing refused
  // Atomic because a large folder may be read on several threads, and mutable because the
  // overridden calls are const.
  mutable std::atomic<int> own_reads = 0;

  // The count goes up before a failure is injected, so refused reads are included. Failures are
  // returned as errno values instead of being set in errno.
  int stat_at(int dir_fd, const char* name, bool follow, struct statx& out) const override {
    if (!follow) ++own_reads;
    if (!follow && (unreadable.contains(name) || unreadable.contains("*"))) return EACCES;
    if (follow && unfollowable.contains(name)) return ELOOP;
    return ItemFileSystem::stat_at(dir_fd, name, follow, out);
  }
  int open_directory(int dir_fd, const char* path, platform::FileHandle& out) const override {
    if (unopenable.contains(path)) return EACCES;
    return ItemFileSystem::open_directory(dir_fd, path, out);
  }
  int read_link_at(int dir_fd, const char* name, std::string& target) const override {
    if (unreadable_links.contains(name)) return EINVAL;
    return ItemFileSystem::read_link_at(dir_fd, name, target);
  }
};

TEST_F(ListingFixture, ItemsThatCannotBeReadAreLeftOutOrShowLess) {
  FaultyFileSystem fs;
  fs.unreadable = {"alpha", "locked"};
  fs.unfollowable = {"to-folder"};
  fs.unreadable_links = {"to-file"};
  const auto listed = list_directory_entries(root().string(), std::nullopt, fs);
  ASSERT_TRUE(listed) << listed.error().text();
  const auto entries = by_name(*listed);
  // Ten items less the two whose own metadata fails. A failed follow or a failed link read costs
  // only the fact it would have supplied.
  EXPECT_EQ(entries.size(), 8u);
  EXPECT_FALSE(entries.contains("alpha"));
  EXPECT_FALSE(entries.at("to-folder").is_dir);
  EXPECT_EQ(entries.at("to-folder").symlink_target, "zeta");
  EXPECT_TRUE(entries.at("to-file").is_symlink);
  EXPECT_EQ(entries.at("to-file").symlink_target, std::nullopt);
}

TEST_F(ListingFixture, UnreadableItemsStillCountTowardTheLimit) {
  FaultyFileSystem fs;
  fs.unreadable = {"*"};
  const auto listed = list_directory_entries(root().string(), 2, fs);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // The folder's own check follows links, so every unfollowed read is an item's.
  EXPECT_EQ(fs.own_reads.load(), 3);
}

// A folder this large has its items read on several threads where the
// process may use several cores: the listing is still every item once, with
// its own facts, those that cannot be read left out but counted for the cap.
TEST(DirectoryListing, ALargeFolderListsAsOneThreadWould) {
  test::TempDir dir;
  constexpr int kItems = 20'000;
  for (int i = 0; i < kItems; ++i) {
    const stdfs::path item = dir.path() / fmt::format("item{:05}{}", i, i % 1000 == 7 ? "-unreadable" : "");
    // Number 0 is divisible by both 997 and 1009 and becomes a folder because this test comes
    // first; the checks below use the same precedence. The unreadable numbers 7, 1007 up to 19007
    // match neither, so they are plain files.
    if (i % 997 == 0) {
      stdfs::create_directory(item);
    } else if (i % 1009 == 0) {
      stdfs::create_symlink("item00001", item);
    } else {
      write_file(item, std::string(static_cast<std::size_t>(i % 7), 'x'));
    }
  }
  FaultyFileSystem fs;
  // Has to build the same names as the creation loop, or the injected failures would hit nothing.
  for (int i = 7; i < kItems; i += 1000) fs.unreadable.insert(fmt::format("item{:05}-unreadable", i));
  for (const std::optional<std::uint64_t> limit :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{12'345}}) {
    const auto listed = list_directory_entries(dir.path().string(), limit, fs);
    ASSERT_TRUE(listed) << listed.error().text();
    // Rounds up because number 0 counts: the multiples of 997 from 0 to 19,940 make 21 folders.
    const std::size_t folders = (kItems + 996) / 997;
    if (!limit) {
      EXPECT_EQ(listed->size(), static_cast<std::size_t>(kItems - kItems / 1000));
    } else {
      EXPECT_LE(listed->size(), *limit + 1);
      // The order in which the folder yields its items is not fixed, so anywhere from none to all
      // 20 unreadable ones may fall within the cap: between 12,326 and 12,346 entries remain.
      EXPECT_GE(listed->size(), *limit + 1 - kItems / 1000);
    }
    std::set<std::string> names;
    for (std::size_t at = 0; at < listed->size(); ++at) {
      const DirectoryEntry& entry = (*listed)[at];
      EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
      // Skips the four letters of "item" and reads the five digits, from which the expected kind
      // and size are worked out again.
      const int number = std::stoi(entry.name.substr(4, 5));
      EXPECT_FALSE(entry.name.ends_with("-unreadable")) << entry.name;
      EXPECT_EQ(entry.is_dir, number % 997 == 0) << entry.name;
      EXPECT_EQ(entry.is_symlink, number % 997 != 0 && number % 1009 == 0) << entry.name;
      if (!entry.is_dir && !entry.is_symlink) EXPECT_EQ(entry.size, static_cast<std::uint64_t>(number % 7));
      // Checked only without a limit, because a capped listing may hold fewer than 21 folders.
      if (!limit) EXPECT_EQ(entry.is_dir, at < folders) << entry.name;
    }
    // Holds because the run without a limit comes first: the counter is never reset, and the
    // second run adds to it. Exactly 20,000 means no item was read twice or skipped.
    if (!limit) EXPECT_EQ(fs.own_reads.load(), kItems);
  }
}

TEST_F(ListingFixture, FolderLinkThatRefusesListingIsListedThroughItsTarget) {
  write_file(root() / "zeta" / "inner");
  FaultyFileSystem fs;
  const std::string link = (root() / "to-folder").string();
  fs.unopenable = {link};
  const auto listed = list_directory_entries(link, std::nullopt, fs);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(names_of(*listed), std::vector<std::string>{"inner"});

  // With the target refused as well, the second attempt has nowhere left to go and the error
  // reaches the caller.
  fs.unopenable.insert((root() / "zeta").string());
  const auto refused = list_directory_entries(link, std::nullopt, fs);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Failed to read directory: Permission denied (os error 13)");

  // A folder that is not a link has no other path to try, so the first refusal is final.
  const auto plain_folder = list_directory_entries((root() / "zeta").string(), std::nullopt, fs);
  ASSERT_FALSE(plain_folder);
  EXPECT_EQ(plain_folder.error().text(), "Failed to read directory: Permission denied (os error 13)");
  EXPECT_EQ(plain_folder.error().kind(), ErrorKind::Denied);
}

TEST_F(ListingFixture, CloudPlaceholdersShowTheirStateAndLetters) {
  // Declared before the scope that refers to it, so it is destroyed after the scope has ended.
  const platform::XattrPlaceholderSource simulation;
  const platform::ScopedPlaceholderSource scope(simulation);
  const auto mark = [&](const char* name, std::string_view value) {
    ASSERT_EQ(::setxattr((root() / name).c_str(), platform::XattrPlaceholderSource::kAttributeName,
                         value.data(), value.size(), 0),
              0);
  };
  mark("alpha", "partial");
  mark("Beta", "pinned");
  mark("zeta", "");
  mark("locked", "");
  const auto listed = list_directory_entries(root().string(), std::nullopt);
  ASSERT_TRUE(listed);
  const auto entries = by_name(*listed);
  EXPECT_EQ(entries.at("alpha").cloud_status, "cloud");
  // A placeholder shows the same letter "L" as a link, so is_symlink cannot be derived from the
  // letters.
  EXPECT_EQ(entries.at("alpha").attributes, "L");
  EXPECT_FALSE(entries.at("alpha").is_symlink);
  EXPECT_EQ(entries.at("alpha").symlink_target, std::nullopt);
  EXPECT_EQ(entries.at("Beta").cloud_status, "pinned");
  EXPECT_EQ(entries.at("Beta").attributes, "LP");
  EXPECT_EQ(entries.at("zeta").cloud_status, "cloud-folder");
  EXPECT_TRUE(entries.at("zeta").is_dir);
  EXPECT_EQ(entries.at("locked").cloud_status, "local");
  // The letters combine both sources: "R" comes from the file mode and "L" from the placeholder
  // mark.
  EXPECT_EQ(entries.at("locked").attributes, "RL");
  EXPECT_EQ(entries.at(".hidden").cloud_status, std::nullopt);
  // The link's target "zeta" is marked, but the link itself is not, and the state is not taken
  // over from the target.
  EXPECT_EQ(entries.at("to-folder").cloud_status, std::nullopt);
}

}  // namespace
}  // namespace tx::fs
