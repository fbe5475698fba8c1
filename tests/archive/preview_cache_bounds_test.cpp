// The preview cache within its bounds: nested reads and pages never fill it
// past its byte bound, the least recently used entries go first, held files
// stay, and the start-up sweep drops what ended processes left and what is
// too old.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "archive/archive_fixtures.h"
#include "archive/archive_listing.h"
#include "archive/member_chunk.h"
#include "archive/member_read.h"
#include "archive/preview_cache_bounds.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using test::ArchiveFolder;

constexpr std::uint64_t kBound = 256 * 1024;

// Numbered blocks of filler: a few kilobytes once compressed, so the copy of
// an inner archive takes little of the bound, and every block is told apart.
std::string numbered_lines(std::size_t size, std::string_view tag) {
  std::string out;
  for (std::size_t block = 0; out.size() < size; ++block) {
    out += fmt::format("{} block {:06}\n", tag, block);
    out.append(4096 - out.size() % 4096, '.');
  }
  out.resize(size);
  return out;
}

std::uint64_t folder_bytes(const stdfs::path& folder) {
  std::uint64_t total = 0;
  if (!stdfs::exists(folder)) return 0;
  for (const auto& item : stdfs::directory_iterator(folder))
    if (item.is_regular_file()) total += item.file_size();
  return total;
}

void age_file(const stdfs::path& path, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class PreviewCacheBounds : public ::testing::Test {
 protected:
  PreviewCacheBounds() : saved_(preview_cache_limits()) {
    set_preview_cache_limits({.most_bytes = kBound, .most_age = std::chrono::hours(24)});
  }
  ~PreviewCacheBounds() override { set_preview_cache_limits(saved_); }

  // outer.zip holding inner.zip (deflated, a few kilobytes), which holds a
  // member four times the bound and three that fit it only two at a time.
  std::string nested_archive() {
    folder_.file("in/big.txt", numbered_lines(4 * kBound, "big"));
    for (const char* name : {"a", "b", "c"})
      folder_.file(fmt::format("in/mid-{}.txt", name), numbered_lines(96 * 1024, name));
    const auto inner = folder_.seven_zip("inner.zip", "in", "-tzip");
    folder_.file("out/inner.zip", test::read_file(inner));
    return folder_.seven_zip("outer.zip", "out", "-tzip");
  }

  stdfs::path cache_file_of(const std::string& archive, const std::string& member) {
    auto path = preview_cache_path(archive, member);
    EXPECT_TRUE(path.has_value());
    return path ? *path : stdfs::path();
  }

  ArchiveFolder folder_;
  PreviewCacheLimits saved_;
};

TEST_F(PreviewCacheBounds, NestedReadsStayWithinTheBound) {
  const auto outer = nested_archive();
  const auto within_bound = [&](std::string_view step) {
    EXPECT_LE(folder_bytes(folder_.cache_folder()), kBound) << step;
  };
  const auto rows = read_archive(outer, "inner.zip::");
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  within_bound("listing");

  // Too large for the cache: a page is read through, a file is refused.
  const std::string big = numbered_lines(4 * kBound, "big");
  const auto page = read_archive_chunk(outer, "inner.zip::big.txt", 3 * kBound + 5, 40, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error().text();
  EXPECT_EQ(*page, big.substr(3 * kBound + 5, 40));
  const auto last = read_archive_chunk(outer, "inner.zip::big.txt", 4 * kBound - 3, 40, std::nullopt);
  ASSERT_TRUE(last.has_value()) << last.error().text();
  EXPECT_EQ(*last, big.substr(4 * kBound - 3));
  EXPECT_FALSE(stdfs::exists(cache_file_of(outer, "inner.zip::big.txt")));
  const auto as_file = read_archive_member(outer, "inner.zip::big.txt", std::nullopt, Delivery::CacheFile);
  ASSERT_FALSE(as_file.has_value());
  EXPECT_EQ(as_file.error().text(), "Archive entry is too large to unpack safely: big.txt");
  within_bound("big member");

  // Two of the three fit: the one used least recently goes.
  for (const char* name : {"a", "b", "c"}) {
    const std::string member = fmt::format("inner.zip::mid-{}.txt", name);
    const auto text = read_archive_chunk(outer, member, 10, 12, std::nullopt);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, numbered_lines(96 * 1024, name).substr(10, 12));
    EXPECT_TRUE(stdfs::exists(cache_file_of(outer, member))) << member;
    within_bound(member);
    // Each older than the next, whatever the clock's grain.
    age_file(cache_file_of(outer, member), std::chrono::seconds(name[0] == 'a' ? 30 : 20));
  }
  EXPECT_FALSE(stdfs::exists(cache_file_of(outer, "inner.zip::mid-a.txt")));
  EXPECT_TRUE(stdfs::exists(cache_file_of(outer, "inner.zip::mid-b.txt")));

  // An inner archive larger than the bound is never copied out.
  const auto stored = folder_.python_zip("stored.zip", {{"filler", numbered_lines(2 * kBound, "n")}}, "ZIP_STORED");
  const auto crowded = folder_.python_zip("crowded.zip", {{"inner.zip", test::read_file(stored)}});
  const auto listing = read_archive(crowded, "inner.zip::");
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(listing.error().text(), "Archive entry is too large to unpack safely: inner.zip");
  within_bound("inner archive");
}

TEST_F(PreviewCacheBounds, HeldFilesStayAndPagesStillAnswer) {
  const auto outer = nested_archive();
  const auto first = read_archive_chunk(outer, "inner.zip::mid-a.txt", 0, 1, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const auto held_a = CacheHold::take(cache_file_of(outer, "inner.zip::mid-a.txt"));
  ASSERT_TRUE(held_a.has_value());
  age_file(cache_file_of(outer, "inner.zip::mid-a.txt"), std::chrono::seconds(30));
  ASSERT_TRUE(read_archive_chunk(outer, "inner.zip::mid-b.txt", 0, 1, std::nullopt).has_value());
  const auto held_b = CacheHold::take(cache_file_of(outer, "inner.zip::mid-b.txt"));
  ASSERT_TRUE(held_b.has_value());
  // No room is left beside the two held files: the page is read through.
  const auto text = read_archive_chunk(outer, "inner.zip::mid-c.txt", 7, 9, std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(*text, numbered_lines(96 * 1024, "c").substr(7, 9));
  EXPECT_TRUE(stdfs::exists(cache_file_of(outer, "inner.zip::mid-a.txt")));
  EXPECT_TRUE(stdfs::exists(cache_file_of(outer, "inner.zip::mid-b.txt")));
  EXPECT_FALSE(stdfs::exists(cache_file_of(outer, "inner.zip::mid-c.txt")));
  EXPECT_LE(folder_bytes(folder_.cache_folder()), kBound);
}

TEST_F(PreviewCacheBounds, StartSweepsWhatEndedProcessesLeftAndWhatIsTooOld) {
  const stdfs::path cache = cache_file_of("/some/archive.zip", "m.txt").parent_path();
  const auto make = [&](std::string_view name, std::chrono::seconds age = {}) {
    const stdfs::path path = cache / name;
    std::ofstream(path, std::ios::binary) << "content";
    age_file(path, age);
    return path;
  };
  const std::chrono::seconds two_days = std::chrono::hours(48);
  const stdfs::path left[] = {make(".part-0011"), make("nested-0022.zip"), make("0aa.txt", two_days),
                              make("0aa.txt.source", two_days)};
  const stdfs::path kept[] = {make("0bb.txt"), make("0bb.txt.source"), make(".part-0033"),
                              make("0cc.txt", two_days)};
  // A writer of a live process holds its part; a reader holds an old entry.
  const auto part_held = CacheHold::take(kept[2]);
  const auto old_held = CacheHold::take(kept[3]);
  ASSERT_TRUE(part_held && old_held);
  age_file(kept[3], two_days);

  sweep_preview_cache();
  for (const auto& path : left) EXPECT_FALSE(stdfs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(stdfs::exists(path)) << path;
}

}  // namespace
}  // namespace tx::archive
