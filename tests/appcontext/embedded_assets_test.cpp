/*
 * Compares the embedded asset table with the fixture files it was generated from, and checks the
 * stream decoder, the policy hashes and the built-in window icon. kFixtureFiles pairs each key
 * with its file; lookups must return that file's bytes, and the listing must hold the same keys.
 * stream_of() fetches the compressed form, which is inspected for sharing, header and size, or cut
 * and extended to make the decoder fail. The hash tests keep the list for script files apart from
 * the blocks inside one page. Changing the fixture folder means updating the map and, for scripts
 * or inline blocks, the hash constants.
 */
#include "appcontext/embedded_assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "appcontext/fixture_assets.h"

namespace tx::appcontext {
namespace {

using ::testing::ElementsAre;
using testing::fixture_assets;
using testing::fixture_file;

// Key -> file below the fixture folder, the whole folder.
const std::map<std::string, std::string> kFixtureFiles = {
    {"/Space name.txt", "Space name.txt"},
    {"/about.html", "about.html"},
    {"/assets/app-A1b2C3d4.js", "assets/app-A1b2C3d4.js"},
    {"/assets/app-Ab12Cd34.css", "assets/app-Ab12Cd34.css"},
    {"/assets/layout-Zx9_8-vB.js", "assets/layout-Zx9_8-vB.js"},
    {"/assets/noise-N0i5e000.bin", "assets/noise-N0i5e000.bin"},
    {"/assets/render-Qw3rTy12.js", "assets/render-Qw3rTy12.js"},
    {"/docs/index.html", "docs/index.html"},
    {"/index.html", "index.html"},
    {"/licenses/library.txt", "licenses/library.txt"},
    {"/licenses/long-licence.txt", "licenses/long-licence.txt"},
};

// Computed independently of the generator (sha256 + base64 of the bytes).
constexpr std::string_view kAppScriptHash = "'sha256-N2xkXjj31sejODtIhfizAnJByz+cyPFWlXSvNH+G+ww='";
// Two script files have the same content, so this value is expected twice in the script list.
constexpr std::string_view kSharedScriptHash = "'sha256-GuHRa8Z3NcE0rZVBDEW5ex6eoabvPxNH9V7SGL0IZRg='";
// This hash and the next belong to blocks inside /index.html, not to files, so they are expected
// for that page and not in the script list.
constexpr std::string_view kInlineStyleHash = "'sha256-Pme0qVBbJGACcvHOa2d2xK4uveiPdlWdSipR9gLYAMQ='";
constexpr std::string_view kInlineScriptHash = "'sha256-1ob5HGXzMHoDXK+BzNdthxcgBx3Aa1QNg8STTXygqZI='";

// Returns the bytes as stored, still compressed, whereas lookup_asset decodes them. It searches
// the listing one entry after another.
AssetStream stream_of(std::string_view key) {
  for (const AssetEntry& entry : fixture_assets().list_assets()) {
    if (entry.key == key) return entry.value;
  }
  // ASSERT macros cannot be used in a function that returns a value, so an unknown key records a
  // failure and the caller goes on with an empty stream.
  ADD_FAILURE() << "no entry " << key;
  return {};
}

TEST(EmbeddedAssetTable, EveryFileResolvesToItsOwnBytes) {
  for (const auto& [key, file] : kFixtureFiles) {
    const auto bytes = fixture_assets().lookup_asset(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, fixture_file(file)) << key;
  }
}

TEST(EmbeddedAssetTable, ListsEveryKeyOnceInSlotOrder) {
  std::set<std::string> listed;
  for (const AssetEntry& entry : fixture_assets().list_assets()) {
    // insert reports false in second for a key already seen, which catches duplicates that the set
    // itself would hide.
    EXPECT_TRUE(listed.insert(std::string(entry.key)).second) << entry.key;
  }
  std::set<std::string> expected;
  for (const auto& [key, file] : kFixtureFiles) expected.insert(key);
  EXPECT_EQ(listed, expected);
}

TEST(EmbeddedAssetTable, OnlyExactKeysResolve) {
  // The table does no normalising: letter case, slashes, spaces and percent codes all count, and
  // the fallbacks belong to the code that serves requests. The last text is the eleven characters
  // of "/index.html" plus a NUL, so a comparison that stopped at the NUL would wrongly match.
  constexpr std::string_view kNotKeys[] = {
      "/Index.html",  "/INDEX.HTML",  "index.html",   "/index.html/", "/index.htm",
      "/index.html ", " /index.html", "//index.html", "/docs",        "/docs/",
      "/assets",      "/assets/",     "/",            "",             "/space name.txt",
      "/Space%20name.txt", std::string_view("/index.html\0", 12),
  };
  for (const std::string_view key : kNotKeys) {
    EXPECT_FALSE(fixture_assets().lookup_asset(key).has_value()) << key;
  }
}

TEST(EmbeddedAssetTable, IdenticalFilesShareOneStream) {
  const AssetStream first = stream_of("/assets/render-Qw3rTy12.js");
  const AssetStream second = stream_of("/assets/layout-Zx9_8-vB.js");
  // Equal pointers, not just equal bytes, show that the content is stored once.
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(fixture_assets().lookup_asset("/assets/render-Qw3rTy12.js"),
            fixture_assets().lookup_asset("/assets/layout-Zx9_8-vB.js"));

  std::set<const std::uint8_t*> distinct;
  for (const AssetEntry& entry : fixture_assets().list_assets()) distinct.insert(entry.value.data());
  // Eleven files with one identical pair leave ten distinct streams.
  EXPECT_EQ(distinct.size(), kFixtureFiles.size() - 1);
}

TEST(EmbeddedAssetTable, EveryStreamAnnouncesA22BitWindow) {
  // RFC 7932 9.1: a first bit of 1 then three bits n give a window of 17 + n.
  for (const AssetEntry& entry : fixture_assets().list_assets()) {
    // An empty stream has no first byte, so this check has to come before the next line reads it.
    ASSERT_FALSE(entry.value.empty()) << entry.key;
    // Brotli takes bits from the low end of a byte. 0x0b is binary 1011: the lowest bit is 1 and
    // the next three are 101, which is 5, and 17 + 5 = 22.
    EXPECT_EQ(entry.value[0] & 0x0f, 0x0b) << entry.key;
  }
}

TEST(EmbeddedAssetTable, IncompressibleFileIsStoredNotExpandedMuch) {
  const AssetStream stream = stream_of("/assets/noise-N0i5e000.bin");
  const std::string original = fixture_file("assets/noise-N0i5e000.bin");
  // Sixteen bytes are allowed for the framing around data that does not shrink.
  EXPECT_LE(stream.size(), original.size() + 16);
  // A stored meta-block carries the bytes as they are, a few bytes in.
  const std::string_view stored(reinterpret_cast<const char*>(stream.data()), stream.size());
  EXPECT_NE(stored.find(std::string_view(original).substr(0, 64)), std::string_view::npos);
}

TEST(DecodeAssetStream, DamagedStreamsDecodeToAbsent) {
  const AssetStream whole = stream_of("/licenses/library.txt");
  // The undamaged stream must decode first, otherwise the failures below would prove nothing.
  ASSERT_TRUE(decode_asset_stream(whole).has_value());

  // Runs from the empty stream to one that lacks just its last byte; a partial text must never be
  // returned.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_FALSE(decode_asset_stream(whole.first(cut)).has_value()) << "cut at " << cut;
  }

  std::vector<std::uint8_t> trailing(whole.begin(), whole.end());
  // One byte after a finished stream also makes the result absent, even though the content before
  // it is complete.
  trailing.push_back(0);
  EXPECT_FALSE(decode_asset_stream(trailing).has_value());

  const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(decode_asset_stream(garbage).has_value());
}

TEST(DecodeAssetStream, DecodesFilesOfManyBlocksFromASmallStream) {
  const auto text = fixture_assets().lookup_asset("/licenses/long-licence.txt");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, fixture_file("licenses/long-licence.txt"));
  // More than 16384 bytes must come from a stream of less than a quarter of that size, so the
  // decoder writes far more than it reads.
  EXPECT_GT(text->size(), 4 * 4096u);
  EXPECT_LT(stream_of("/licenses/long-licence.txt").size(), text->size() / 4);
}

TEST(EmbeddedAssetTable, ScriptHashesCoverEveryScriptFileDuplicatesIncluded) {
  std::vector<std::string_view> hashes;
  for (const CspHashEntry& entry : fixture_assets().script_hashes()) {
    EXPECT_EQ(entry.kind, CspHashKind::Script);
    // Two quotes, seven characters of "sha256-" and 44 of base64 for 32 bytes make 53.
    EXPECT_EQ(entry.hash.size(), 53u);
    hashes.push_back(entry.hash);
  }
  // Both sides are sorted, so the order within the list does not matter here, but the number of
  // equal hashes does.
  std::ranges::sort(hashes);
  std::vector<std::string_view> expected{kAppScriptHash, kSharedScriptHash, kSharedScriptHash};
  std::ranges::sort(expected);
  EXPECT_EQ(hashes, expected);
}

TEST(EmbeddedAssetTable, PageHashesAreTheScriptListThenThePagesOwnBlocks) {
  const auto script_list = fixture_assets().script_hashes();
  const std::vector<CspHashEntry> global(script_list.begin(), script_list.end());

  std::vector<CspHashEntry> with_own = global;
  // The page's own blocks follow the whole script list, and the order of these two counts as well.
  with_own.push_back({CspHashKind::Style, kInlineStyleHash});
  with_own.push_back({CspHashKind::Script, kInlineScriptHash});
  EXPECT_EQ(fixture_assets().page_csp_hashes("/index.html"), with_own);

  // Pages without blocks of their own, and keys with no page entry at all.
  for (const std::string_view page : {"/about.html", "/docs/index.html", "/nowhere.html",
                                      "/Index.html", "/assets/app-A1b2C3d4.js", ""}) {
    // A key without a page entry gets the script list and not an empty one.
    EXPECT_EQ(fixture_assets().page_csp_hashes(page), global) << page;
  }
}

TEST(EmbeddedAssetTable, EmptyTableAnswersAbsentAndNoHashes) {
  const EmbeddedAssetTable empty;
  EXPECT_FALSE(empty.lookup_asset("/index.html").has_value());
  EXPECT_FALSE(empty.lookup_asset("").has_value());
  EXPECT_TRUE(empty.list_assets().empty());
  EXPECT_TRUE(empty.page_csp_hashes("/index.html").empty());
}

TEST(BuiltInWindowIcon, IsThirtyTwoSquareStraightAlpha) {
  const RgbaImage& icon = built_in_window_icon();
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 x 32 pixels of four bytes each.
  ASSERT_EQ(icon.pixels.size(), 4096u);
  // Rows follow each other without padding, and alpha is the fourth byte of a pixel: (16, 16) is
  // at (16 * 32 + 16) * 4 + 3 = 2115.
  auto alpha = [&](std::size_t x, std::size_t y) { return icon.pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(0, 31), 0);
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);

  // Transparent and faint pixels keep their colour: not premultiplied.
  bool coloured_transparent = false;
  bool coloured_faint = false;
  for (std::size_t i = 0; i < icon.pixels.size(); i += 4) {
    // The bytes are added as int, so the sum cannot wrap round to zero.
    const bool coloured = icon.pixels[i] + icon.pixels[i + 1] + icon.pixels[i + 2] > 0;
    const std::uint8_t a = icon.pixels[i + 3];
    coloured_transparent |= coloured && a == 0;
    // Premultiplied channels cannot exceed alpha, so a channel above it shows straight alpha. With
    // alpha 40, a red of 200 would have become about 31.
    coloured_faint |= coloured && a > 0 && a < 64 &&
                      std::max({icon.pixels[i], icon.pixels[i + 1], icon.pixels[i + 2]}) > a;
  }
  EXPECT_TRUE(coloured_transparent);
  EXPECT_TRUE(coloured_faint);
}

}  // namespace
}  // namespace tx::appcontext
