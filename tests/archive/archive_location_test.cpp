// The rules every archive operation shares: locations, kinds, member paths,
// listing prefixes, the ZIP time text, the listing order and the cache hash.
#include <gtest/gtest.h>

#include "archive/archive_location.h"
#include "archive/listing_rows.h"
#include "archive/siphash.h"

namespace tx::archive {
namespace {

// Fixes the text and number rules that archive code relies on: splitting a location, telling the
// kind of archive, tidying member paths, building and sorting listing rows, and hashing. No
// archive is opened; the tests feed in literals, mostly from tables, and compare exact results.
// The collector test joins several of the rules, as names are added one by one, reduced to a
// single level under a prefix and then taken out sorted.
TEST(ArchiveLocation, SplitsAtTheFirstSeparator) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> parts;
  };
  // Later separators stay in the member, so a nested location can be split again: "b.7z::x/y" is
  // left whole. Three colons split at the first two and leave ":b". An empty archive or member
  // part is still a split.
  const Case cases[] = {
      {"C:\\a.zip::docs\\readme.txt", {{"C:\\a.zip", "docs\\readme.txt"}}},
      {"C:\\a.zip::", {{"C:\\a.zip", ""}}},
      {"C:\\a.zip::b.7z::x/y", {{"C:\\a.zip", "b.7z::x/y"}}},
      {"::a", {{"", "a"}}},
      {"/a.zip:::b", {{"/a.zip", ":b"}}},
      {"/plain/file.zip", std::nullopt},
      {"a:b", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = split_archive_location(c.text);
    ASSERT_EQ(split.has_value(), c.parts.has_value()) << c.text;
    if (split) EXPECT_EQ(std::pair(split->archive, split->member), *c.parts) << c.text;
  }
}

TEST(ArchiveLocation, KindComesFromTheLowerCasedEnding) {
  // Just the last ending counts, and whatever is neither 7z nor RAR is taken as ZIP, even a name
  // without an ending.
  const std::pair<const char*, ArchiveKind> cases[] = {
      {"C:\\A.7Z", ArchiveKind::SevenZip}, {"C:\\b.RaR", ArchiveKind::Rar},
      {"C:\\c.tar.gz", ArchiveKind::Zip},  {"C:\\d.rar.zip", ArchiveKind::Zip},
      {"C:\\e", ArchiveKind::Zip},         {"C:\\f.7z\\g.zip", ArchiveKind::Zip},
      {"/x/\xC3\x89T\xC3\x89.RAR", ArchiveKind::Rar},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(archive_kind_of(path), kind) << path;
}

TEST(ArchiveLocation, MemberPathsAndPrefixes) {
  // One leading slash is dropped, not all of them, so "//a" becomes "/a". Dot parts and a trailing
  // slash are left as they are.
  const std::pair<const char*, const char*> normalized[] = {
      {"\\docs\\a.txt", "docs/a.txt"}, {"//a", "/a"}, {"/", ""}, {"Docs/", "Docs/"},
      {"a/./../b", "a/./../b"},        {"", ""},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(normalize_member_path(in), out) << in;
  // The result is either empty, for the root, or ends in one slash, so that "docs/" cannot match
  // "docs2/a.txt".
  const std::pair<const char*, const char*> prefixes[] = {
      {"", ""}, {"/", ""}, {"\\", ""}, {"docs", "docs/"}, {"\\docs\\sub", "docs/sub/"},
      {"/docs/", "docs/"}, {"//a", "/a/"},
  };
  for (const auto& [in, out] : prefixes) EXPECT_EQ(archive_listing_prefix(in), out) << in;
}

TEST(ArchiveLocation, EntryNamesExtensionsAndCodedTexts) {
  EXPECT_EQ(archive_entry_name("a\\b.txt"), "a/b.txt");
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, whose three bytes are EF BF BD.
  EXPECT_EQ(archive_entry_name("bad\xFF.txt"), "bad\xEF\xBF\xBD.txt");
  // The fallback "tmp" stands for a last name part without an extension, and a leading dot does
  // not start one. A name ending in a dot has an extension, the empty one.
  const std::pair<const char*, const char*> extensions[] = {
      {"b.zip", "zip"}, {"dir.x/file", "tmp"}, {".hidden", "tmp"}, {"a/b.tar.gz", "gz"}, {"end.", ""},
  };
  for (const auto& [in, out] : extensions) EXPECT_EQ(member_extension(in), out) << in;
  EXPECT_EQ(coded_archive_error(kPasswordRequired, "/a.zip"), "ARCHIVE_PASSWORD_REQUIRED|/a.zip");
  EXPECT_EQ(encrypted_read_only_error("/a.zip"),
            "ARCHIVE_ENCRYPTED_READONLY|/a.zip|Encrypted ZIP archives are read-only for editing in this "
            "version. Copy or extract items out instead.");
  EXPECT_EQ(unicode_lower("D\xC3\x89J\xC3\x80/X"), "d\xC3\xA9j\xC3\xA0/x");
}

TEST(ListingRows, ZipTimestamps) {
  // The date holds years since 1980 above bit 9, then four bits of month and five of day: 44 gives
  // 2024. The low five bits of the time count seconds in twos and are not shown. Values are not
  // range-checked, so all ones print month 15 and minute 63.
  const std::tuple<std::uint16_t, std::uint16_t, const char*> cases[] = {
      {(44 << 9) | (3 << 5) | 5, (14 << 11) | (7 << 5) | 29, "2024-03-05 14:07"},
      {0, 0, "1980-00-00 00:00"},
      {0xFFFF, 0xFFFF, "2107-15-31 31:63"},
      {(1 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5), "1981-12-31 23:59"},
  };
  for (const auto& [date, time, text] : cases) EXPECT_EQ(format_zip_timestamp(date, time), text);
}

TEST(ListingRows, FoldersFirstThenCaseFoldedNamesStable) {
  // The sizes act as tags: the two rows named "x" can be told apart by 3 and 5, which must keep
  // that order.
  std::vector<ArchiveListEntry> rows = {
      {"c", false, 1, ""}, {"B", false, 2, ""}, {"x", false, 3, ""}, {"a", false, 4, ""},
      {"x", false, 5, ""}, {"Zdir", true, 0, ""}, {"ab", false, 6, ""}, {"adir", true, 0, ""},
  };
  sort_archive_entries(rows);
  std::vector<std::pair<std::string, std::uint64_t>> order;
  for (const auto& row : rows) order.emplace_back(row.name, row.size);
  const std::vector<std::pair<std::string, std::uint64_t>> expected = {
      {"adir", 0}, {"Zdir", 0}, {"a", 4}, {"ab", 6}, {"B", 2}, {"c", 1}, {"x", 3}, {"x", 5}};
  EXPECT_EQ(order, expected);
}

TEST(ListingRows, CollectorShowsOneLevel) {
  ListingCollector root("");
  // The first three names fold into one folder row "a", which drops the size 7 and the time "t" it
  // was added with.
  for (const char* name : {"a/b/c.txt", "a/d.txt", "a/", "top.txt", "e/"}) root.add(name, false, 7, "t");
  const auto rows = root.take_sorted();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "a");
  EXPECT_TRUE(rows[0].is_dir);
  EXPECT_EQ(rows[0].size, 0u);
  EXPECT_EQ(rows[0].modified, "");
  EXPECT_EQ(rows[1].name, "e");
  EXPECT_EQ(rows[2].name, "top.txt");
  EXPECT_EQ(rows[2].modified, "t");

  ListingCollector inner("a/");
  // "a/" is the listed folder itself and leaves nothing after the prefix, so it gives no row.
  // "A/x" differs in case and lies outside.
  for (const char* name : {"a/b/c.txt", "a/d.txt", "a/", "A/x"}) inner.add(name, false, 7, "");
  const auto below = inner.take_sorted();
  ASSERT_EQ(below.size(), 2u);
  EXPECT_EQ(below[0].name, "b");
  EXPECT_EQ(below[1].name, "d.txt");

  // A 7z entry without a name still shows, as a file named "".
  ListingCollector unnamed("");
  unnamed.add("", false, 3, "", /*list_empty_remainder_file=*/true);
  ASSERT_EQ(unnamed.take_sorted().size(), 1u);
}

TEST(SipHash, PublishedVectors) {
  // SipHash-2-4 with the key 00..0f over the messages 00, 00 01, … (the
  // reference vectors), and SipHash-1-3 with the zero key.
  const std::uint64_t sip24[] = {0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL,
                                 0x85676696d7fb7e2dULL, 0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL,
                                 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL, 0x93f5f5799a932462ULL};
  std::vector<std::uint8_t> message;
  for (std::size_t n = 0; n < std::size(sip24); ++n) {
    // The two words are the key bytes 00 to 0f read in little-endian order.
    SipHasher hasher(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 2, 4);
    hasher.update(message);
    EXPECT_EQ(hasher.finish(), sip24[n]) << n;
    // Appended after the check, so round n hashes n bytes, beginning with the empty message.
    // Length 8 fills a whole input word.
    message.push_back(static_cast<std::uint8_t>(n));
  }
  EXPECT_EQ(siphash13({}), 0xd1fba762150c532cULL);
  const std::string text = "siphash";
  EXPECT_EQ(siphash13(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            0x8264ceeccb16bcbeULL);
  // Fed in pieces, the same.
  SipHasher pieces(0, 0, 1, 3);
  // Neither piece fills an eight-byte word, so the hasher must carry the first three bytes over to
  // the next call.
  pieces.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 3));
  pieces.update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()) + 3, 4));
  EXPECT_EQ(pieces.finish(), 0x8264ceeccb16bcbeULL);
}

}  // namespace
}  // namespace tx::archive
