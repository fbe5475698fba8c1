// The official release rules on file sets and on archives as written, one
// broken thing per case.
#include <gtest/gtest.h>

#include <functional>

#include "official_fixture.h"
#include "plugins/official_release.h"
#include "test_support/temp_dir.h"

namespace tx::plugin_test {
namespace {

namespace fs = std::filesystem;
using plugins::PackageFileSet;

// Turns success into an empty string, so one comparison covers the cases that pass and the exact
// message of those that fail.
std::string failure_of(const Result<void>& result) { return result ? "" : result.error().text(); }

// `change` edits a fresh valid file set in place, and `expected` is the whole message, so a case
// also fixes which rule answers first.
struct FileSetCase {
  std::string label;
  std::function<void(PackageFileSet&)> change;
  std::string expected;  // empty: passes
};

TEST(OfficialFiles, EachRuleOnItsOwn) {
  // 65,536 characters but 131,072 bytes, which still fits the 256 KiB catalog. The description is
  // expected to accept it and the changelog to refuse it, so the two fields are held to different
  // limits.
  const std::string unicode_two_byte = [] {
    std::string text;
    for (int i = 0; i < 65'536; ++i) text += "\xC3\xA9";
    return text;
  }();
  const std::vector<FileSetCase> cases = {
      {"valid", [](PackageFileSet&) {}, ""},
      {"no README", [](PackageFileSet& f) { f.erase("README.md"); }, "Official package requires README.md"},
      {"no plugin.json first", [](PackageFileSet& f) { f.erase("plugin.json"); f.erase("index.js"); },
       "Official package requires plugin.json"},
      {"manifest json", [](PackageFileSet& f) { f["plugin.json"] = "{"; }, "EOF while parsing an object at line 1 column 1"},
      {"version not numeric",
       [](PackageFileSet& f) {
         f["plugin.json"] = manifest_text("sample-tool", R"("readme":"README.md","minAppVersion":"0.9.0","platforms":["windows"],"permissions":[])");
         // Shortens the version to two parts. The minAppVersion of 0.9.0 does not match the
         // search, so it stays valid. The manifest text must contain "1.0.0", otherwise replace()
         // throws.
         f["plugin.json"].replace(f["plugin.json"].find("1.0.0"), 5, "1.0");
       },
       "Official manifest requires numeric version/minAppVersion, Windows, README.md/index.js"},
      {"two platforms",
       [](PackageFileSet& f) {
         // Windows is in the list, so the refusal shows that it has to be the only platform.
         f["plugin.json"] = manifest_text("sample-tool", R"("readme":"README.md","minAppVersion":"0.9.0","platforms":["windows","linux"],"permissions":[])");
       },
       "Official manifest requires numeric version/minAppVersion, Windows, README.md/index.js"},
      {"no minAppVersion",
       [](PackageFileSet& f) {
         f["plugin.json"] = manifest_text("sample-tool", R"("readme":"README.md","platforms":["windows"],"permissions":[])");
       },
       "Official manifest requires numeric version/minAppVersion, Windows, README.md/index.js"},
      {"blank author",
       [](PackageFileSet& f) {
         auto& m = f["plugin.json"];
         // The 12 characters replaced are the whole "author":"A" pair, so the key stays and only
         // its value becomes blank.
         m.replace(m.find(R"("author":"A")"), 12, R"("author":" ")");
       },
       std::string(plugins::kCatalogTextFailure)},
      {"permissions key absent", [](PackageFileSet& f) { f["plugin.json"] = official_manifest("sample-tool", ""); },
       "Official permissions must be explicit"},
      {"permission twice",
       [](PackageFileSet& f) {
         f["plugin.json"] = official_manifest("sample-tool", R"("permissions":["ui.dialog","ui.dialog"])");
       },
       "Official permissions must be unique and bounded"},
      {"65 permissions",
       [](PackageFileSet& f) {
         std::string list;
         // The names p0 to p64 all differ, so the refusal comes from the count and not from a
         // repeated name.
         for (int i = 0; i < 65; ++i) list += fmt::format("{}\"p{}\"", i ? "," : "", i);
         f["plugin.json"] = official_manifest("sample-tool", "\"permissions\":[" + list + "]");
       },
       "Official permissions must be unique and bounded"},
      {"code not UTF-8", [](PackageFileSet& f) { f["index.js"] = "\xFF"; }, "stream did not contain valid UTF-8"},
      {"inferred permission", [](PackageFileSet& f) { f["index.js"] = "provider.getCommands = () => [];"; },
       "Official source requires explicitly declared permissions"},
      {"declared permission covers the code",
       [](PackageFileSet& f) {
         // The same code as in the case before, which fails with no permission declared. Here the
         // manifest names commands.palette and the release passes.
         f["index.js"] = "provider.getCommands = () => [];";
         f["plugin.json"] = official_manifest("sample-tool", R"("permissions":["commands.palette"])");
       },
       ""},
      {"catalog over 256 KiB", [](PackageFileSet& f) { f["catalog.json"] += std::string(262'145, ' '); },
       "catalog.json exceeds 256KiB"},
      {"catalog extra key",
       [](PackageFileSet& f) { f["catalog.json"].insert(1, R"("Category":"x",)"); },
       "unknown field `Category`, expected one of `schema_version`, `category`, `summary`, `description_markdown`, "
       "`changelog_markdown`, `icon`, `screenshots` at line 1 column 11"},
      {"schema 2",
       [](PackageFileSet& f) { f["catalog.json"].replace(f["catalog.json"].find(":1,"), 3, ":2,"); },
       "Invalid catalog schema/icon/screenshots"},
      {"eight screenshots", [](PackageFileSet& f) { f = official_files("sample-tool", 8); }, ""},
      {"nine screenshots",
       [](PackageFileSet& f) {
         // Eight files against nine catalog entries: the expected message is the one about the
         // schema, so the count is judged before listed and present files are compared.
         f = official_files("sample-tool", 8);
         f["catalog.json"] = catalog_json(9);
       },
       "Invalid catalog schema/icon/screenshots"},
      {"screenshots 01 and 03",
       [](PackageFileSet& f) {
         // Starting from no screenshots leaves an empty array to swap for hand-made entries. rfind
         // picks the last "[]" in the text, which is the screenshots array at its end.
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         // There is no 03.png in the set either, yet the message expected is about the gap in
         // numbering, so that rule comes before the comparison with the files.
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(1) + "," + screenshot_json(3) + "]");
       },
       "Screenshot paths must be contiguous01..08.png"},
      {"empty caption passes",
       [](PackageFileSet& f) {
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         // Also gives the capture time a fraction of three digits, so this case covers that form
         // inside a catalog.
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(1, "2024-05-01T12:00:00.123Z", "") + "]");
       },
       ""},
      {"blank surface",
       [](PackageFileSet& f) {
         f["catalog.json"] = catalog_json(0);
         auto& c = f["catalog.json"];
         // The caption is valid here, so the failure comes from the surface, which unlike the
         // caption may not be blank.
         c.replace(c.rfind("[]"), 2, "[" + screenshot_json(1, "2024-05-01T12:00:00Z", "x", "  ") + "]");
       },
       std::string(plugins::kCatalogTextFailure)},
      {"description of 65,536 two-byte characters passes",
       [&](PackageFileSet& f) { f["catalog.json"] = catalog_json(1, unicode_two_byte); }, ""},
      {"changelog of the same fails",
       [&](PackageFileSet& f) { f["catalog.json"] = catalog_json(1, "d", unicode_two_byte); },
       std::string(plugins::kCatalogTextFailure)},
      {"LICENSE beside", [](PackageFileSet& f) { f["LICENSE"] = "MIT"; }, "Official package contains unlisted files"},
      {"declared screenshot missing", [](PackageFileSet& f) { f.erase("media/screenshots/01.png"); },
       "Official package contains unlisted files"},
      {"icon 512x511", [](PackageFileSet& f) { f["media/icon.png"] = make_png(512, 511); },
       "PNG dimensions invalid; icon must be 512x512"},
      {"media over 4 MiB together",
       [](PackageFileSet& f) {
         // Padding chunks of an unknown type are passed over; the two files
         // together are one byte past the budget.
         const std::string icon = make_png(512, 512);
         const std::string shot = make_png(64, 48);
         // Icon, screenshot, padding and the 12 bytes a chunk adds come to exactly the limit plus
         // one.
         const std::size_t padding = plugins::kOfficialMediaByteLimit + 1 - icon.size() - shot.size() - 12;
         // Offset 33 is the end of the header chunk: 8 bytes of signature and 25 of IHDR. The
         // padding goes in there with a correct CRC, so the image itself stays well formed.
         f["media/screenshots/01.png"] = shot.substr(0, 33) + png_chunk("prVt", std::string(padding, 'x')) + shot.substr(33);
       },
       "Aggregate media exceeds4MiB"},
  };
  for (const FileSetCase& test_case : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    PackageFileSet files = official_files();
    test_case.change(files);
    EXPECT_EQ(failure_of(plugins::validate_official_files(files)), test_case.expected) << test_case.label;
  }
}

TEST(OfficialFiles, ScreenshotSizeAtThePixelLimit) {
  PackageFileSet files = official_files();
  // 8192 x 3906 is 31,997,952 pixels and is accepted; one more row makes 32,006,144 and is
  // refused. The width stays at the largest allowed side, so only the pixel count decides.
  files["media/screenshots/01.png"] = make_png(8192, 3906);
  EXPECT_EQ(failure_of(plugins::validate_official_files(files)), "");
  files["media/screenshots/01.png"] = make_png(8192, 3907);
  EXPECT_EQ(failure_of(plugins::validate_official_files(files)), "PNG dimensions invalid; icon must be 512x512");
}

TEST(OfficialPng, Structure) {
  const std::string good = make_png(4, 4);
  const std::string signature = good.substr(0, 8);
  std::string bad_crc = good;
  // The header's CRC fills bytes 29 to 32: 8 of signature, 4 of length, 4 of type and 13 of data
  // come before it. Flipping one bit there leaves the header fields intact.
  bad_crc[30] ^= 1;  // inside the header's CRC
  // png_chunk() computes a matching CRC for the 14 bytes, so the length, one more than the 13 of a
  // header, is the only thing wrong.
  std::string long_header = signature + png_chunk("IHDR", std::string(14, '\1')) + good.substr(33);
  // The cuts follow the chunk layout: the first 33 bytes are signature and header, substr(8, 25)
  // is the header chunk alone, and the last 12 bytes are the empty IEND. The messages also fix the
  // order of checks: an acTL chunk in first place is reported as animation, while a gAMA chunk
  // there is reported as a missing IHDR.
  const struct {
    std::string label;
    std::string bytes;
    bool icon;
    std::string expected;
  } cases[] = {
      {"valid", good, false, ""},
      {"not PNG", "GIF89a......", false, "Media must be bounded PNG"},
      {"bare signature", signature, false, "PNG end missing"},
      {"short", signature + "abcdefghi", false, "Truncated PNG"},
      {"header CRC", bad_crc, false, "Invalid PNG chunk/CRC"},
      {"animation first", signature + png_chunk("acTL", std::string(8, '\0')), false, "Animated PNG is forbidden"},
      {"animation later", make_png(4, 4, png_chunk("acTL", std::string(8, '\0'))), false, "Animated PNG is forbidden"},
      {"no header first", signature + png_chunk("gAMA", std::string(4, '\0')) + good.substr(33), false,
       "PNG must begin with IHDR"},
      {"header length", long_header, false, "Invalid PNG header"},
      {"second header", good.substr(0, 33) + good.substr(8, 25) + good.substr(33), false, "Invalid PNG header"},
      {"bytes after the end", good + "x", false, "Invalid PNG end"},
      {"no end", good.substr(0, good.size() - 12), false, "PNG end missing"},
      {"cut in a chunk", good.substr(0, good.size() - 5), false, "Truncated PNG"},
      {"icon 512x512", make_png(512, 512), true, ""},
      {"icon 511x512", make_png(511, 512), true, "PNG dimensions invalid; icon must be 512x512"},
      {"zero width", make_png(0, 5), false, "PNG dimensions invalid; icon must be 512x512"},
      {"over 8192", make_png(8193, 1), false, "PNG dimensions invalid; icon must be 512x512"},
  };
  for (const auto& test_case : cases)
    EXPECT_EQ(failure_of(plugins::check_package_png(test_case.bytes, test_case.icon)), test_case.expected)
        << test_case.label;
}

TEST(OfficialPng, PixelPayloadFailsInTheDecoder) {
  // Well-formed chunks around pixel data that is no zlib stream.
  std::string header;
  // Assembled by hand because make_png() compresses its pixels itself. The header and the CRCs are
  // correct, so the structure checks pass and the failure is left to the decoder.
  append_be32(header, 4);
  append_be32(header, 4);
  header += std::string("\x08\x00\x00\x00\x00", 5);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", header) +
                          png_chunk("IDAT", "not zlib at all") + png_chunk("IEND", "");
  const std::string failure = failure_of(plugins::check_package_png(png, false));
  // Only the prefix is compared, since the rest of the message is the decoder's own wording.
  EXPECT_TRUE(failure.starts_with("Invalid PNG pixel payload: ")) << failure;
}

TEST(OfficialTexts, VersionsCaptureTimesAndLimits) {
  // The largest part accepted is 2^53 - 1, the last integer up to which a double holds all whole
  // numbers exactly; the list below has 2^53 itself refused.
  for (const char* version : {"1.0.0", "0.12.3", "9007199254740991.0.0"})
    EXPECT_TRUE(plugins::is_numeric_version(version)) << version;
  // Besides a wrong number of parts, a leading zero, a sign, a suffix and an empty part are
  // refused.
  for (const char* version : {"1.2", "1.2.3.4", "01.2.3", "+1.2.3", "1.2.3-beta", "9007199254740992.0.0", "1..3", ""})
    EXPECT_FALSE(plugins::is_numeric_version(version)) << version;
  // A fraction is optional, and the form with three digits passes; below, four digits or a bare
  // dot do not. The leap day is accepted for 2024 and refused for 2023, so the date is checked
  // against the calendar.
  for (const char* time : {"2024-05-01T12:00:00Z", "2024-05-01T12:00:00.123Z", "2024-02-29T23:59:59Z"})
    EXPECT_TRUE(plugins::is_utc_capture_time(time)) << time;
  for (const char* time : {"2024-05-01T12:00:00+00:00", "2024-05-01T12:00:00.1234Z", "2024-05-01 12:00:00Z",
                           "2024-02-30T10:00:00Z", "2023-02-29T10:00:00Z", "2024-05-01T24:00:00Z",
                           "2024-05-01T12:00:00.Z", "2024-13-01T12:00:00Z"})
    EXPECT_FALSE(plugins::is_utc_capture_time(time)) << time;
  // The last argument decides whether empty text passes.
  EXPECT_TRUE(plugins::check_catalog_text("", 240, std::string_view::npos, true));
  // U+3000 is the ideographic space, so blank means Unicode white space and not just ASCII.
  EXPECT_FALSE(plugins::check_catalog_text(" \u3000", 240, std::string_view::npos, false));
  // The limit itself is allowed: 64 characters pass and 65 do not.
  EXPECT_TRUE(plugins::check_catalog_text(std::string(64, 'c'), 64, std::string_view::npos, false));
  EXPECT_FALSE(plugins::check_catalog_text(std::string(65, 'c'), 64, std::string_view::npos, false));
}

// --- archives ----------------------------------------------------------------

struct RawEntry {
  std::string name;
  std::string data;
  // Written to the central directory only; the local header states an extra length of zero.
  std::string extra;
  // Replaces the uncompressed size in both headers while the data and the stored size stay true,
  // which lets a small archive claim any size.
  std::optional<std::uint32_t> declared_size;
  // ZIP keeps the Unix mode in the upper 16 bits. The default is a regular file; cases put a
  // directory mode (040755) or a link mode (0120777) there instead.
  std::uint32_t external = 0100644u << 16;
};

// Least significant byte first, as ZIP requires: 20 in two bytes is 14 00. Higher bytes that do
// not fit are dropped, so a value must fit its field.
void append_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A stored archive written field by field, made by Unix.
std::string raw_zip(const std::vector<RawEntry>& entries, const std::string& comment = {}) {
  // Entries go to `out` and their directory records to `directory` in the same pass; the directory
  // is appended afterwards, when its offset is known.
  std::string out;
  std::string directory;
  for (const RawEntry& entry : entries) {
    // Taken from the real data even when declared_size is set, so a case with a false size has a
    // correct CRC.
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
    const std::uint32_t size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()));
    // Read before the local header is written, because the directory record has to point at the
    // start of that header.
    const std::size_t offset = out.size();
    append_le(out, 0x04034b50, 4);
    append_le(out, 20, 2);
    append_le(out, 0, 2);
    append_le(out, 0, 2);
    append_le(out, 0, 4);
    append_le(out, crc, 4);
    // The stored size comes before the uncompressed one. Without compression they are equal unless
    // declared_size makes them differ.
    append_le(out, entry.data.size(), 4);
    append_le(out, size, 4);
    append_le(out, entry.name.size(), 2);
    append_le(out, 0, 2);
    out += entry.name + entry.data;
    append_le(directory, 0x02014b50, 4);
    // The high byte, 3, names Unix as the system that made the entry; that is what gives the upper
    // half of `external` its meaning as a file mode.
    append_le(directory, 0x031E, 2);
    append_le(directory, 20, 2);
    append_le(directory, 0, 2);
    append_le(directory, 0, 2);
    append_le(directory, 0, 4);
    append_le(directory, crc, 4);
    append_le(directory, entry.data.size(), 4);
    append_le(directory, size, 4);
    append_le(directory, entry.name.size(), 2);
    append_le(directory, entry.extra.size(), 2);
    append_le(directory, 0, 2);
    append_le(directory, 0, 2);
    append_le(directory, 0, 2);
    append_le(directory, entry.external, 4);
    append_le(directory, offset, 4);
    directory += entry.name + entry.extra;
  }
  const std::size_t directory_offset = out.size();
  out += directory;
  append_le(out, 0x06054b50, 4);
  append_le(out, 0, 4);
  // The end record holds the entry count twice, once for this disk and once for the whole archive;
  // a single-disk archive has the same number in both.
  append_le(out, entries.size(), 2);
  append_le(out, entries.size(), 2);
  append_le(out, directory.size(), 4);
  append_le(out, directory_offset, 4);
  // The comment's length is stated truthfully, so the archive with a comment is well formed and is
  // refused for having one at all.
  append_le(out, comment.size(), 2);
  return out + comment;
}

// Leaves the other fields at their defaults, and the entries follow the iteration order of the
// set. Cases that change front() or back() rely only on there being such an entry.
std::vector<RawEntry> raw_entries(const PackageFileSet& files) {
  std::vector<RawEntry> entries;
  for (const auto& [name, data] : files) entries.push_back({name, data});
  return entries;
}

TEST(OfficialArchive, DirectoryAndEntryRules) {
  test::TempDir folder;
  const std::vector<RawEntry> valid = raw_entries(official_files());
  // Applies a change to a copy of the valid entries, so the cases do not affect each other.
  const auto with = [&](const std::function<void(std::vector<RawEntry>&)>& change) {
    std::vector<RawEntry> entries = valid;
    change(entries);
    return entries;
  };
  // An extra field is a two-byte id and a two-byte length, low byte first, then that many bytes. A
  // length of 5 with five bytes passes, a length of 9 with one byte runs past the end, and three
  // bytes are too few for the id and length. The two-byte file "PK" gets the same message as an
  // archive that is too large.
  const struct {
    std::string label;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"valid", raw_zip(valid), ""},
      {"comment", raw_zip(valid, "hello"), "Official ZIP directory/comment/ZIP64 is invalid"},
      {"too short", "PK", "Official archive exceeds16MiB"},
      {"fourteen entries", raw_zip(with([](auto& e) {
         // The valid release has six files, so eight more make fourteen. Their names are also
         // unlisted, but the message expected is about the count, so that check comes first.
         for (int i = 0; i < 8; ++i) e.push_back({fmt::format("extra{}", i), "x"});
       })),
       "Too many official entries"},
      {"folder entry", raw_zip(with([](auto& e) { e.push_back({"media/", "", "", std::nullopt, 040755u << 16}); })),
       "Unsafe/duplicate official archive path"},
      {"repeated name", raw_zip(with([](auto& e) { e.push_back(e.front()); })), "Unsafe/duplicate official archive path"},
      {"backslash", raw_zip(with([](auto& e) { e.front().name = "media\\x.png"; })),
       "Unsafe/duplicate official archive path"},
      {"climbs", raw_zip(with([](auto& e) { e.front().name = "../x"; })), "Unsafe/duplicate official archive path"},
      {"link mode", raw_zip(with([](auto& e) { e.front().external = 0120777u << 16; })),
       "Unsafe/duplicate official archive path"},
      {"ZIP64 extra",
       raw_zip(with([](auto& e) { e.front().extra = std::string("\x01\x00\x08\x00", 4) + std::string(8, '\0'); })),
       "ZIP64/invalid extra field forbidden"},
      {"extra past its end", raw_zip(with([](auto& e) { e.front().extra = std::string("\x55\x54\x09\x00\x01", 5); })),
       "ZIP64/invalid extra field forbidden"},
      {"extra header cut", raw_zip(with([](auto& e) { e.front().extra = std::string("\x55\x54\x09", 3); })),
       "Malformed ZIP extra field"},
      {"other extra passes",
       raw_zip(with([](auto& e) { e.front().extra = std::string("\x55\x54\x05\x00\x01\x00\x00\x00\x00", 9); })), ""},
      {"declares too few", raw_zip(with([](auto& e) { e.back().declared_size = 3; })), "Archive size mismatch"},
      {"declares over 64 MiB", raw_zip(with([](auto& e) { e.back().declared_size = 67'108'865; })),
       "Archive exceeds64MiB extracted size"},
      {"rules on what was read", raw_zip(with([](auto& e) { e.push_back({"LICENSE", "MIT"}); })),
       "Official package contains unlisted files"},
  };
  for (const auto& test_case : cases) {
    const fs::path package = folder.path() / "release.txx";
    write_file(package, test_case.bytes);
    // A valid directory is not enough: the LICENSE case passes the archive checks and then fails
    // with the same message validate_official_files() gives for an extra file.
    EXPECT_EQ(failure_of(plugins::verify_official_archive(package)), test_case.expected) << test_case.label;
  }
}

TEST(OfficialArchive, OverSixteenMebibytes) {
  test::TempDir folder;
  const fs::path package = folder.path() / "big.txx";
  // One byte over the limit and all zeros, so it is no ZIP either. The message expected is about
  // the size, which means the size is judged before the content.
  write_file(package, std::string(plugins::kOfficialArchiveByteLimit + 1, '\0'));
  EXPECT_EQ(failure_of(plugins::verify_official_archive(package)), "Official archive exceeds16MiB");
}

}  // namespace
}  // namespace tx::plugin_test
