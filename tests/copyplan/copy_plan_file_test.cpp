// The plan file's bytes: the layout of an entry, the reader's refusals of a
// damaged file, the path length bound on both sides, and names that are not
// UTF-8 going through the file unchanged.
#include <string>
#include <vector>

#include "copyplan/copy_plan_file_fixture.h"
#include "copyplan/copy_plan_file_format.h"
#include "copyplan/copy_plan_file_path.h"
#include "copyplan/copy_plan_file_writer.h"

namespace tx::copyplan::test {
namespace {

using tx::test::TempDir;

// Little-endian bytes of a value, for writing fixtures by hand.
template <class Value>
std::string le(Value value) {
  // Shifting by 8 * at puts the lowest byte first whatever the host's byte order:
  // le<std::uint16_t>(0x0102) gives 02 01.
  std::string bytes;
  for (std::size_t at = 0; at < sizeof(Value); ++at) bytes.push_back(static_cast<char>(value >> (8 * at)));
  return bytes;
}

// Two bytes per UTF-16 unit, without a terminator or length; callers write the unit count in
// front. "/ab" becomes the six bytes 2F 00 61 00 62 00.
std::string units_text(std::u16string_view units) {
  std::string bytes;
  for (char16_t unit : units) bytes += le<std::uint16_t>(unit);
  return bytes;
}

std::string header() { return std::string(kPlanMagic); }

// A well-formed entry after its two leading bytes.
std::string entry_body(std::u16string_view source = u"/a", std::u16string_view destination = u"/b") {
  // The lengths count UTF-16 units, not bytes. With the default paths the body is 4+4 and 4+4
  // bytes for the paths, 3*8 for size and times, 4 for attributes and 2 for the flags, 46 in
  // total. The damaged-file cases cut at offsets that rest on this sum, so changing the defaults
  // moves them.
  return le<std::uint32_t>(source.size()) + units_text(source) + le<std::uint32_t>(destination.size()) +
         units_text(destination) + le<std::uint64_t>(1) + le<std::uint64_t>(2) + le<std::uint64_t>(3) +
         le<std::uint32_t>(4) + std::string("\x01\x01", 2);
}

// The route byte comes first, then the special kind. With the default body an entry is 48 bytes
// long.
std::string entry_bytes(std::uint8_t route, std::uint8_t kind) {
  return std::string{static_cast<char>(route), static_cast<char>(kind)} + entry_body();
}

// Writes entries through a writer that spills at once, so they land in the file.
LocalCopyPlan spilled_plan(const fs::path& root, PlanSessionCounter& counter,
                           std::vector<CopyPlanEntry> entries) {
  // With memory_entries at 0 the first push already opens a plan session. The counter is passed in
  // by the caller because it hands out the session numbers and has to outlast the writer.
  CopyPlanWriter writer({root, std::nullopt}, counter, {.memory_entries = 0});
  for (auto& entry : entries) EXPECT_EQ(tx::test::result_text(writer.push_entry(std::move(entry))), "ok");
  auto plan = std::move(writer).finish();
  EXPECT_TRUE(plan.has_value());
  return std::move(*plan);
}

// Fixes the format byte for byte. The expected manifest is spelled out by hand and not produced by
// the writer's own code, so a change of field order, width or byte order shows up here.
TEST(CopyPlanFile, AnEntryWithPathsOfThreeAndFiveUnitsIsFiftySixBytesInTheDocumentedLayout) {
  TempDir dir;
  PlanSessionCounter counter;
  CopyPlanEntry entry = file_entry("/ab", "/abcd");
  entry.snapshot = {.size = 0x0102030405060708, .last_write_time = 0x1112131415161718,
                    .creation_time = 0x2122232425262728, .attributes = 0x31323334,
                    .is_directory = false, .captured = true};
  // 2 leading bytes, 4 + 3*2 for the source, 4 + 5*2 for the destination, 3*8 for size and times,
  // 4 for attributes, 2 flags: 56.
  EXPECT_EQ(encoded_entry_size(entry), 56u);
  CopyPlanEntry uninspectable;
  uninspectable.kind = CopyPlanEntryKind::Special;
  uninspectable.special = SpecialEntryKind::Uninspectable;
  uninspectable.source = uninspectable.destination = "/x";

  const LocalCopyPlan plan = spilled_plan(dir.path(), counter, {entry, uninspectable});
  // The strings that contain zero bytes carry an explicit length, since building them from a plain
  // literal would stop at the first zero. The second entry has an untouched snapshot, which is
  // written as 28 zero bytes (three 8-byte values and the attributes) and two cleared flags.
  const std::string expected =
      header() + std::string("\x01\x00", 2) + le<std::uint32_t>(3) + units_text(u"/ab") +
      le<std::uint32_t>(5) + units_text(u"/abcd") + le<std::uint64_t>(0x0102030405060708) +
      le<std::uint64_t>(0x1112131415161718) + le<std::uint64_t>(0x2122232425262728) +
      le<std::uint32_t>(0x31323334) + std::string("\x00\x01", 2) +
      std::string("\x03\x03", 2) + le<std::uint32_t>(2) + units_text(u"/x") + le<std::uint32_t>(2) +
      units_text(u"/x") + std::string(28, '\0') + std::string("\x00\x00", 2);
  ASSERT_TRUE(plan.on_disk());
  EXPECT_EQ(tx::test::read_file(std::get<OnDiskPlan>(plan.storage).session.manifest()), expected);
  // The 8-byte header and two entries; the second has two-unit paths and takes 2 + 8 + 8 + 28 + 2
  // = 48 bytes.
  EXPECT_EQ(expected.size(), 8u + 56u + 48u);
}

// Feeds hand-made manifests to the reader and compares the text of the first failure, so the cases
// also tell which check fires and not just that one did.
TEST(CopyPlanFile, TheReaderRefusesEachDamagedHeaderRouteAndField) {
  struct Case {
    const char* name;
    std::string bytes;  // the whole manifest
    std::uint64_t count;
    std::string failure;
  };
  const std::string eof = "unexpected end of file";
  // The cuts below count from the start of this entry: route 0, kind 1, source length 2, source 6,
  // destination length 10, destination 14, size 18, last write 26, creation 34, attributes 42,
  // folder flag 46, captured flag 47. A cut at 20, for example, leaves two of the eight size
  // bytes.
  const std::string good = entry_bytes(1, 0);
  // The short header fails although no entry is expected, so the header is checked before the
  // count matters. The length 65537 has no path bytes after it: it is refused for its value, as
  // reading the path first would report an end of file.
  const std::vector<Case> cases = {
      {"wrong magic", std::string("TXPLAN3\0", 8) + good, 1, "Copy plan is invalid or corrupted"},
      {"magic without its zero", std::string("TXPLAN2!", 8) + good, 1, "Copy plan is invalid or corrupted"},
      {"short header", "TXPL", 0, "Failed to read copy plan header: " + eof},
      {"route 4", header() + entry_bytes(4, 0), 1, "Copy plan contains an unknown entry type"},
      {"file with a special kind", header() + entry_bytes(1, 2), 1, "Copy plan has an invalid non-Shell route"},
      {"folder end with a special kind", header() + entry_bytes(2, 5), 1, "Copy plan has an invalid non-Shell route"},
      {"special kind 0", header() + entry_bytes(3, 0), 1, "Copy plan contains an unknown Shell route"},
      {"special kind 6", header() + entry_bytes(3, 6), 1, "Copy plan contains an unknown Shell route"},
      {"more entries counted than written", header() + good, 2, "Failed to read copy plan entry: " + eof},
      {"one byte of an entry", header() + "\x01", 1, "Failed to read copy plan entry: " + eof},
      {"path length cut", header() + good.substr(0, 4), 1, "Failed to read copy plan path: " + eof},
      {"path cut", header() + good.substr(0, 7), 1, "Failed to read copy plan path: " + eof},
      {"path too long", header() + std::string("\x01\x00", 2) + le<std::uint32_t>(65537), 1,
       "Copy plan contains an invalid path length"},
      {"size cut", header() + good.substr(0, 20), 1, "Failed to read copy plan snapshot: " + eof},
      {"attributes cut", header() + good.substr(0, 44), 1, "Failed to read copy plan value: " + eof},
      {"folder flag missing", header() + good.substr(0, 46), 1, "Failed to read copy plan snapshot: " + eof},
      {"captured flag missing", header() + good.substr(0, 47), 1, "Failed to read copy plan snapshot: " + eof},
  };
  for (const Case& c : cases) {
    // plan_from_bytes uses a fixed folder name, so a directory per case keeps one manifest from
    // meeting another.
    TempDir dir;
    EXPECT_EQ(read_back(plan_from_bytes(dir.path(), c.bytes, c.count)).failure, c.failure) << c.name;
  }
}

TEST(CopyPlanFile, EveryRouteAndSpecialKindIsReadBackWithItsFields) {
  TempDir dir;
  std::string bytes = header();
  // Pairs of route and special kind. Route 3 takes the kinds 1 to 5, while the other three routes
  // require 0.
  const std::vector<std::pair<int, int>> routes = {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}};
  for (auto [route, kind] : routes) bytes += entry_bytes(route, kind);
  const ReadBack back = read_back(plan_from_bytes(dir.path(), bytes, routes.size()));
  ASSERT_EQ(back.failure, "");
  ASSERT_EQ(back.entries.size(), routes.size());
  for (std::size_t at = 0; at < routes.size(); ++at) {
    // The casts pin the numeric values of both enums to the bytes in the file, so reordering
    // either enum would change the format.
    EXPECT_EQ(static_cast<int>(back.entries[at].kind), routes[at].first);
    EXPECT_EQ(static_cast<int>(back.entries[at].special), routes[at].second);
  }
  // These are the numbers entry_body wrote, in the same order.
  const SourceSnapshot expected{.size = 1, .last_write_time = 2, .creation_time = 3, .attributes = 4,
                                .is_directory = true, .captured = true};
  EXPECT_EQ(back.entries[0].snapshot, expected);
  EXPECT_EQ(back.entries[0].source, "/a");
  EXPECT_EQ(back.entries[0].destination, "/b");
}

TEST(CopyPlanFile, AMissingManifestCannotBeReopened) {
  TempDir dir;
  LocalCopyPlan plan = plan_from_bytes(dir.path(), header(), 0);
  // The plan still owns its session and counts zero entries, yet opening the reader fails, because
  // the manifest is opened before the count is looked at.
  fs::remove(std::get<OnDiskPlan>(plan.storage).session.manifest());
  EXPECT_EQ(read_back(plan).failure, "Failed to reopen copy plan: No such file or directory (os error 2)");
}

TEST(CopyPlanFile, PathsOfTheLongestLengthPassAndOneUnitMoreIsRefusedByTheWriter) {
  TempDir dir;
  PlanSessionCounter counter;
  // The slash and 65,535 letters make 65,536 units, the largest length that both the writer and
  // the reader take.
  const std::string longest = "/" + std::string(65535, 'a');
  const LocalCopyPlan plan = spilled_plan(dir.path(), counter, {file_entry(longest, longest)});
  const ReadBack back = read_back(plan);
  ASSERT_EQ(back.failure, "");
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].source, longest);

  // A character beyond the basic plane is two code units.
  for (const std::string& too_long : {longest + "b", std::string(65535, 'a') + "\xF0\x9F\x98\x80"}) {
    // Both paths come to 65,537 units: 65,536 + 1, and 65,535 letters plus a surrogate pair.
    // Counted in characters the second would be 65,536 and pass, so this pins the bound to units.
    // The size calculation refuses by itself, without a writer or a file.
    EXPECT_EQ(tx::test::result_text(encoded_entry_size(file_entry("/x", too_long))),
              "Copy plan contains a path that is too long to encode");
  }
}

// Linux file names are arbitrary bytes while the plan stores UTF-16 units, so the mapping has to
// be reversible or the copy would look for a file that doesn't exist.
TEST(CopyPlanFile, NamesThatAreNotUtf8ComeBackByteForByte) {
  struct Case {
    const char* what;
    std::string name;
    std::u16string units;
  };
  // Valid UTF-8 becomes ordinary UTF-16. A byte that can't be decoded becomes the unit 0xDC00 plus
  // the byte, so FF turns into DCFF. Valid text doesn't produce such a low surrogate on its own,
  // which keeps the way back unambiguous. For the same reason an encoded surrogate is escaped byte
  // by byte and not decoded.
  const std::vector<Case> cases = {
      {"plain", "a", u"a"},
      {"two-byte character", "\xC3\xA9", u"\u00E9"},
      {"beyond the basic plane", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone high byte", "a\xFF", u"a\xDCFF"},
      {"cut sequence", "\xE2\x82", u"\xDCE2\xDC82"},
      {"overlong slash", "\xC0\xAF", u"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"Latin-1 name", "caf\xE9.txt", u"caf\xDCE9.txt"},
  };
  TempDir dir;
  PlanSessionCounter counter;
  std::vector<CopyPlanEntry> entries;
  for (const Case& c : cases) {
    // Checks the mapping by itself; the round trip below would also pass with a different mapping
    // that happened to be reversible.
    EXPECT_EQ(path_to_plan_units(c.name), c.units) << c.what;
    entries.push_back(file_entry("/src/" + c.name, "/dst/" + c.name));
  }
  const ReadBack back = read_back(spilled_plan(dir.path(), counter, entries));
  ASSERT_EQ(back.failure, "");
  ASSERT_EQ(back.entries.size(), cases.size());
  for (std::size_t at = 0; at < cases.size(); ++at) EXPECT_EQ(back.entries[at], entries[at]) << cases[at].what;
}

}  // namespace
}  // namespace tx::copyplan::test
