// `read_archive`, `read_archive_file` and `read_file_chunk` as the page calls
// them, over archives made by the usual tools, our own ZIP writer and the
// committed RAR fixtures.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/stat.h>
#include <zstd.h>

#include <random>

#include "archive/archive_fixtures.h"
#include "archive/member_read.h"
#include "archive/zip_writer.h"
#include "json/json.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;
using test::ZipTestEntry;
using test::bytes_of;

// Spells out the expected reply by hand rather than through the JSON writer, so the tests pin its
// exact text. "ab" gives `ok {"type":"Bytes","data":[97,98]}`, and empty content gives an empty
// array.
std::string bytes_reply(std::string_view content) {
  std::string out = "ok {\"type\":\"Bytes\",\"data\":[";
  // The cast to unsigned char keeps bytes above 0x7F positive where char is signed: 0xC3 must
  // appear as 195, not -61.
  for (std::size_t i = 0; i < content.size(); ++i)
    out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(content[i]));
  return out + "]}";
}

// Text that compresses, with a stretch that does not.
std::string sample_content(std::size_t size, unsigned seed = 1) {
  // The generator is seeded explicitly, so the same size and seed give the same bytes on every
  // run.
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) {
    // The number in each line is the length so far modulo 977, which varies the text without
    // hiding its repeats from a compressor.
    out += fmt::format("line {} of the sample with some words to repeat\n", out.size() % 977);
    if (out.size() % 7 == 0) out += static_cast<char>(random());
  }
  // The loop stops only after passing the size, usually in the middle of a line, so the surplus is
  // cut to make the length exact.
  out.resize(size);
  return out;
}

// GoogleTest builds a new fixture object for each test, so no test sees archives or application
// state from another. The helpers return the whole reply as text, starting with "ok " or "err ",
// and the tests compare that text directly.
class ArchiveReadCommands : public ::testing::Test {
 protected:
  std::string call(std::string command, json::Value args) { return app_.run(std::move(command), std::move(args)); }
  std::string list(const std::string& archive, const std::string& member) {
    return call("read_archive", {{"archivePath", archive}, {"internalPath", member}});
  }
  // The password key is left out when no password is given, so a missing password and an empty one
  // reach the command as different requests.
  std::string read(const std::string& archive, const std::string& member,
                   std::optional<std::string> password = std::nullopt) {
    json::Value args = {{"archivePath", archive}, {"internalPath", member}};
    if (password) args["password"] = *password;
    return call("read_archive_file", std::move(args));
  }
  // For an archive member, `path` is the archive path and the member path joined by "::"; a plain
  // path names a local file.
  std::string chunk(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    return call("read_file_chunk", {{"path", path}, {"offset", offset}, {"length", length}});
  }
  // The path of a TempPath reply, or "" for anything else.
  static std::string temp_path_of(const std::string& reply) {
    // The reply is this head, a JSON string and one closing brace. Dropping the head and the last
    // character leaves just the quoted string, which is parsed as JSON so that its escapes are
    // undone.
    const std::string head = "ok {\"type\":\"TempPath\",\"data\":";
    if (!reply.starts_with(head)) return {};
    return json::from_text<std::string>(reply.substr(head.size(), reply.size() - head.size() - 1));
  }

  // Members are destroyed in reverse order, so the application goes away before the folder it
  // worked on.
  ArchiveFolder folder_;
  tx::test::AppFixture app_;
};

// Folders come first, then files, both sorted without regard to case: "B", "c", "x". A folder
// appears once whether it has its own entry ("a/") or is only implied by a member path
// ("Docs/A.txt"), while two files of the same name both stay.
TEST_F(ArchiveReadCommands, ZipListingShowsOneLevel) {
  const auto zip = folder_.path("list.zip");
  std::vector<ZipTestEntry> entries;
  for (const char* name : {"a/b/c.txt", "a/d.txt", "a/", "a\\x.txt", "Docs/A.txt", "x", "x", "B", "c"})
    entries.push_back({.name = name, .content = bytes_of("12345")});
  // DOS times count seconds in steps of two, so 29 means 58. Only the last entry, "c", gets this
  // value; the listing prints no seconds, so it shows 14:07 like the others.
  entries.back().dos_time = (14 << 11) | (7 << 5) | 29;  // 14:07:58
  test::write_zip_file(zip, entries);
  const std::string time = "2024-03-05 14:07";
  EXPECT_EQ(list(zip, ""),
            fmt::format("ok [{{\"name\":\"a\",\"is_dir\":true,\"size\":0,\"modified\":\"\"}},"
                        "{{\"name\":\"Docs\",\"is_dir\":true,\"size\":0,\"modified\":\"\"}},"
                        "{{\"name\":\"B\",\"is_dir\":false,\"size\":5,\"modified\":\"{0}\"}},"
                        "{{\"name\":\"c\",\"is_dir\":false,\"size\":5,\"modified\":\"{0}\"}},"
                        "{{\"name\":\"x\",\"is_dir\":false,\"size\":5,\"modified\":\"{0}\"}},"
                        "{{\"name\":\"x\",\"is_dir\":false,\"size\":5,\"modified\":\"{0}\"}}]",
                        time));
  // "a\x.txt" is listed here as "x.txt", because a backslash in a stored name separates folders
  // just as a slash does.
  const std::string below_a =
      fmt::format("ok [{{\"name\":\"b\",\"is_dir\":true,\"size\":0,\"modified\":\"\"}},"
                  "{{\"name\":\"d.txt\",\"is_dir\":false,\"size\":5,\"modified\":\"{0}\"}},"
                  "{{\"name\":\"x.txt\",\"is_dir\":false,\"size\":5,\"modified\":\"{0}\"}}]",
                  time);
  // Leading and trailing separators of either kind are ignored, so all four spellings name the
  // same folder.
  for (const char* member : {"a", "/a/", "\\a", "a\\"}) EXPECT_EQ(list(zip, member), below_a) << member;
  EXPECT_EQ(list(zip, "A"), "ok []");        // prefixes compare case-sensitively
  EXPECT_EQ(list(zip, "a/d.txt"), "ok []");  // a file is no folder
  EXPECT_EQ(list(zip, "nowhere"), "ok []");
}

// Unlike ZIP listings, these leave `modified` empty for files too. The large RAR size is
// 5368709120 = 1 * 2^32 + 1073741824, so losing the upper half would show 1 GiB instead of 5.
TEST_F(ArchiveReadCommands, SevenZipAndRarListings) {
  folder_.file("tree/docs/readme.txt", "read me");
  folder_.file("tree/top.bin", std::string(1000, 'x'));
  const auto seven = folder_.seven_zip("t.7z", "tree", "-t7z");
  EXPECT_EQ(list(seven, ""),
            "ok [{\"name\":\"docs\",\"is_dir\":true,\"size\":0,\"modified\":\"\"},"
            "{\"name\":\"top.bin\",\"is_dir\":false,\"size\":1000,\"modified\":\"\"}]");
  EXPECT_EQ(list(seven, "docs"), "ok [{\"name\":\"readme.txt\",\"is_dir\":false,\"size\":7,\"modified\":\"\"}]");
  const std::string rar_root =
      "ok [{\"name\":\"docs\",\"is_dir\":true,\"size\":0,\"modified\":\"\"},"
      "{\"name\":\"a.txt\",\"is_dir\":false,\"size\":12,\"modified\":\"\"}]";
  const std::string rar_docs =
      "ok [{\"name\":\"sub\",\"is_dir\":true,\"size\":0,\"modified\":\"\"},"
      "{\"name\":\"Readme.TXT\",\"is_dir\":false,\"size\":8,\"modified\":\"\"}]";
  // Both RAR format generations must give identical listings, so they share the expected texts.
  for (const char* name : {"stored4.rar", "stored5.rar"}) {
    const auto rar = folder_.fixture(name);
    EXPECT_EQ(list(rar, ""), rar_root) << name;
    EXPECT_EQ(list(rar, "docs"), rar_docs) << name;
  }
  // Sizes past 4 GiB come whole from the two halves of the header.
  EXPECT_EQ(list(folder_.fixture("huge4.rar"), ""),
            "ok [{\"name\":\"big.bin\",\"is_dir\":false,\"size\":5368709120,\"modified\":\"\"},"
            "{\"name\":\"small.txt\",\"is_dir\":false,\"size\":6,\"modified\":\"\"}]");
}

TEST_F(ArchiveReadCommands, OpenAndFormatFailures) {
  // The length is passed explicitly because the bytes contain zeros; built from the bare literal,
  // the string would end after three bytes.
  const auto targz = folder_.file("x.tar.gz", std::string("\x1f\x8b\x08\0\0\0\0\0", 8));
  EXPECT_EQ(list(targz, ""), "err Failed to read archive: Not a zip archive");
  EXPECT_EQ(read(targz, "a"), "err Failed to read archive: Not a zip archive");
  const auto missing = folder_.path("missing.zip");
  EXPECT_EQ(list(missing, ""), "err Failed to open archive: No such file or directory (os error 2)");
  // Only the fixed start of the message is compared here and for RAR; the rest of the text is left
  // open.
  EXPECT_EQ(read(folder_.path("missing.7z"), "a").substr(0, 22), "err Failed to open 7z:");
  EXPECT_EQ(list(folder_.path("missing.rar"), "").substr(0, 23), "err Failed to open RAR:");
  EXPECT_EQ(list("", ""), "err Failed to open archive: No such file or directory (os error 2)");
  const auto zip = folder_.python_zip("p.zip", {{"Docs/A.txt", "hello"}});
  EXPECT_EQ(read(zip, "nope.txt"), "err File not found in archive: nope.txt");
  // The viewer windows have no archive listing.
  EXPECT_EQ(app_.run("read_archive", {{"archivePath", zip}, {"internalPath", ""}}, "viewer-1").substr(0, 4), "err ");
}

// Each case packs the same content in a different way, so one loop can check both the intact
// archive and a damaged copy. The content stays far below the size at which replies switch to a
// temporary file, so `bytes_reply` fits every case.
TEST_F(ArchiveReadCommands, EveryMethodReadsBackAndDamageFails) {
  const std::string content = sample_content(150'000);
  const auto bytes = bytes_of(content);
  struct Case {
    std::string what;
    std::string archive;
    std::optional<std::string> password;
  };
  std::vector<Case> cases;
  for (const char* method : {"ZIP_STORED", "ZIP_DEFLATED", "ZIP_BZIP2", "ZIP_LZMA"})
    cases.push_back({method, folder_.python_zip(fmt::format("{}.zip", method), {{"m.txt", content}}, method), {}});
  folder_.file("m/m.txt", content);
  cases.push_back({"Deflate64", folder_.seven_zip("deflate64.zip", "m", "-tzip -mm=Deflate64"), {}});
  cases.push_back({"WinZip AES", folder_.seven_zip("aes.zip", "m", "-tzip -mem=AES256 -psecret"), "secret"});
  cases.push_back({"7z LZMA2", folder_.seven_zip("m.7z", "m", "-t7z"), {}});
  {
    // The bound is the largest size the compressor can need, so the buffer cannot be too small.
    // The call returns the length actually written, and the buffer is then cut to it.
    std::vector<std::uint8_t> packed(ZSTD_compressBound(bytes.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), bytes.data(), bytes.size(), 3));
    // `content` is the plain data and `packed` its compressed form; method 93 is the ZIP number
    // for Zstandard, as 95 below is for XZ.
    test::write_zip_file(folder_.path("zstd.zip"), {{.name = "m.txt", .content = bytes, .method = 93, .packed = packed}});
    cases.push_back({"Zstandard", folder_.path("zstd.zip"), {}});
  }
  {
    std::vector<std::uint8_t> packed(lzma_stream_buffer_bound(bytes.size()));
    // The encoder starts writing at this position and advances it, so it must begin at zero and
    // afterwards holds the packed length.
    std::size_t used = 0;
    ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, bytes.data(), bytes.size(), packed.data(),
                                      &used, packed.size()),
              LZMA_OK);
    packed.resize(used);
    test::write_zip_file(folder_.path("xz.zip"), {{.name = "m.txt", .content = bytes, .method = 95, .packed = packed}});
    cases.push_back({"XZ", folder_.path("xz.zip"), {}});
  }
  // The non-ASCII password also checks that its bytes survive the trip through the JSON arguments
  // unchanged.
  test::write_zip_file(folder_.path("zipcrypto.zip"),
                       {{.name = "m.txt", .content = bytes, .zipcrypto_password = "pässword"}});
  cases.push_back({"ZipCrypto", folder_.path("zipcrypto.zip"), "pässword"});

  for (const auto& c : cases) {
    const std::string reply = read(c.archive, "m.txt", c.password);
    // Compared inside EXPECT_TRUE so that a failure prints 120 characters instead of two replies
    // of several hundred kilobytes.
    EXPECT_TRUE(reply == bytes_reply(content)) << c.what << ": " << reply.substr(0, 120);
    // Damage in the middle of the data must not pass as content.
    std::string damaged = test::read_file(c.archive);
    // In a ZIP file the first "m.txt" is in the local header, just before the data, so 200 bytes
    // further lies inside the packed content. For 7z the search text is empty, which matches at 0
    // and gives offset 200.
    const std::size_t at = damaged.find(c.what.starts_with("7z") ? "" : "m.txt") + 200;
    // Changes eight bytes spread over 680, from `at` to `at + 679`, so the archive must reach at
    // least that far. XOR with a nonzero value alters each byte for certain. In the stored case
    // there is no decompressor to stumble, so the checksum has to reveal the damage.
    for (std::size_t i = 0; i < 8; ++i) damaged[at + i * 97] = static_cast<char>(damaged[at + i * 97] ^ 0x5A);
    // The copy keeps the extension of its format, so the same reader handles it.
    const std::string copy = folder_.file("damaged/" + c.what + (c.what.starts_with("7z") ? ".7z" : ".zip"), damaged);
    const std::string damaged_reply = read(copy, "m.txt", c.password);
    EXPECT_TRUE(damaged_reply.starts_with("err ")) << c.what << ": " << damaged_reply.substr(0, 80);
  }
}

TEST_F(ArchiveReadCommands, PasswordsAndCodedTexts) {
  const auto zip = folder_.path("locked.zip");
  // One locked and one open member in the same archive show that the password is a matter of the
  // member, not of the archive.
  test::write_zip_file(zip, {{.name = "s.txt", .content = bytes_of("secret"), .zipcrypto_password = "right"},
                             {.name = "open.txt", .content = bytes_of("open")}});
  EXPECT_EQ(read(zip, "s.txt"), "err ARCHIVE_PASSWORD_REQUIRED|" + zip);
  // An empty password counts as none given, so the page is told to ask for one, not that it was
  // wrong.
  EXPECT_EQ(read(zip, "s.txt", ""), "err ARCHIVE_PASSWORD_REQUIRED|" + zip);
  EXPECT_EQ(read(zip, "s.txt", "wrong"), "err ARCHIVE_INVALID_PASSWORD|" + zip);
  EXPECT_EQ(read(zip, "s.txt", "right"), bytes_reply("secret"));
  EXPECT_EQ(read(zip, "open.txt", "ignored"), bytes_reply("open"));
  // Listing needs no password.
  EXPECT_EQ(list(zip, "").substr(0, 4), "ok [");
  // The error names the archive alone, without "::s.txt", although the request held the joined
  // path.
  EXPECT_EQ(call("read_text_file", {{"path", zip + "::s.txt"}}), "err ARCHIVE_PASSWORD_REQUIRED|" + zip);
  // This successful read must come before the last check, which repeats the same range without the
  // password.
  EXPECT_EQ(call("read_file_chunk", {{"path", zip + "::s.txt"}, {"offset", 0}, {"length", 3}, {"password", "right"}}),
            "ok \"sec\"");
  // Paging once with the password does not open the member to a page without it.
  EXPECT_EQ(chunk(zip + "::s.txt", 0, 3), "err ARCHIVE_PASSWORD_REQUIRED|" + zip);
}

// Member lookup depends on the format: ZIP and RAR ignore case, 7z does not. Reading a folder
// gives empty bytes for ZIP and 7z but an error for RAR.
TEST_F(ArchiveReadCommands, CaseFoldingFoldersAndKinds) {
  const auto zip = folder_.python_zip("c.zip", {{"Docs/A.txt", "zip A"}, {"docs/", ""}});
  EXPECT_EQ(read(zip, "docs/a.txt"), bytes_reply("zip A"));
  EXPECT_EQ(read(zip, "\\Docs\\A.txt"), bytes_reply("zip A"));
  EXPECT_EQ(read(zip, "docs/"), bytes_reply(""));
  folder_.file("c7/Docs/A.txt", "7z A");
  const auto seven = folder_.seven_zip("c.7z", "c7", "-t7z");
  EXPECT_EQ(read(seven, "Docs/A.txt"), bytes_reply("7z A"));
  EXPECT_EQ(read(seven, "docs/a.txt"), "err File not found in 7z: docs/a.txt");
  EXPECT_EQ(read(seven, "Docs"), bytes_reply(""));
  for (const char* name : {"stored4.rar", "stored5.rar"}) {
    const auto rar = folder_.fixture(name);
    EXPECT_EQ(read(rar, "docs/readme.txt"), bytes_reply("read me\n")) << name;
    EXPECT_EQ(read(rar, "docs\\sub\\deep.txt"), bytes_reply("deep\n")) << name;
    EXPECT_EQ(read(rar, "docs"), "err RAR entry is a directory: docs") << name;
    EXPECT_EQ(read(rar, "none"), "err File not found in RAR: none") << name;
  }
}

TEST_F(ArchiveReadCommands, LyingSizesAreRefused) {
  const auto zip = folder_.path("lies.zip");
  const auto content = bytes_of(std::string(5000, 'z'));
  // The three lies differ: 5000 bytes declared as 100, 4 bytes declared as 1000, and 4 bytes
  // declared as 3 GiB. The last is refused for its declared size alone, since its real data is
  // tiny. The ULL suffix matters because 3 << 30 does not fit in a 32-bit int.
  test::write_zip_file(zip, {{.name = "short.txt", .content = content, .declared_size = 100},
                             {.name = "long.txt", .content = bytes_of("tiny"), .declared_size = 1000},
                             {.name = "bomb.bin", .content = bytes_of("tiny"), .declared_size = 3ULL << 30}});
  EXPECT_EQ(read(zip, "short.txt"), "err Archive entry exceeds its declared size: short.txt");
  EXPECT_TRUE(read(zip, "long.txt").starts_with("err Failed to read archive file: ")) << read(zip, "long.txt");
  EXPECT_EQ(read(zip, "bomb.bin"), "err Archive entry is too large to unpack safely: bomb.bin");
  // Nothing was left behind by the refused or failed reads.
  std::size_t files = 0;
  // The cache folder may not exist yet, and the iterator would throw on a missing one.
  if (std::filesystem::exists(folder_.cache_folder()))
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(folder_.cache_folder())) ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(ArchiveReadCommands, ChunksCutRangesAndCharacters) {
  // The literal is split because a hex escape takes every hex digit after it, and "cdef" would be
  // read as part of \xA9.
  const std::string text = "ab\xC3\xA9" "cdefghi!";  // 12 bytes, "é" at 2..3
  const auto zip = folder_.python_zip("t.zip", {{"t.txt", text}});
  const auto member = zip + "::t.txt";
  // With this length, offset + length wraps around: 4 + huge is 3 in 64 bits. The range must
  // therefore be limited by what remains, here 12 - 4 = 8 bytes.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // A range reaching past the end is shortened, and one starting at or beyond it gives empty text,
  // not an error. Half a character at either edge becomes U+FFFD, the bytes EF BF BD.
  const std::tuple<std::uint64_t, std::uint64_t, std::string> cases[] = {
      {10, 5, "i!"},
      {12, 5, ""},
      {100, 5, ""},
      {0, huge, text},
      {4, huge, "cdefghi!"},
      {0, 3, "ab\xEF\xBF\xBD"},       // cut after the first byte of "é"
      {3, 2, "\xEF\xBF\xBD" "c"},     // starts on its second byte
      {0, 0, ""},
  };
  for (const auto& [offset, length, expected] : cases)
    EXPECT_EQ(chunk(member, offset, length), "ok " + json::to_text(expected)) << offset << "+" << length;
  // The member path may itself hold "::", as the second level.
  EXPECT_EQ(chunk(zip + "::nope::x", 0, 1), "err File not found in archive: nope");
  // Local files: the password means nothing.
  const auto local = folder_.file("l.txt", text);
  EXPECT_EQ(call("read_file_chunk", {{"path", local}, {"offset", 12}, {"length", 1}, {"password", "x"}}), "ok \"\"");
  EXPECT_EQ(chunk(local, 0, huge), "ok " + json::to_text(text));
}

TEST_F(ArchiveReadCommands, LargeMembersGoThroughTheCache) {
  // 50 * 1024 * 1024 bytes. "big.txt" is one byte longer and "edge.txt" exactly this long, so the
  // two members sit on either side of the switch from inline bytes to a temporary file.
  const std::size_t limit = 52'428'800;
  const std::string big(limit + 1, 'q');
  const auto zip = folder_.python_zip("big.zip", {{"big.txt", big}, {"edge.txt", big.substr(1)}});
  const auto first = read(zip, "big.txt");
  const auto cached = temp_path_of(first);
  // An assertion that ends the test, since everything below works on this path.
  ASSERT_FALSE(cached.empty()) << first.substr(0, 100);
  EXPECT_EQ(std::filesystem::path(cached).parent_path(), folder_.cache_folder());
  EXPECT_EQ(test::read_file(cached), big);
  struct stat before {};
  ::stat(cached.c_str(), &before);
  // The same reply means the same path, and the inode comparison below would notice a new file put
  // in its place.
  EXPECT_EQ(read(zip, "big.txt"), first);
  struct stat after {};
  ::stat(cached.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // served, not unpacked again
  // The comma operator runs stat first and then yields the permission bits it filled in; the outer
  // parentheses keep the comma from splitting the macro arguments. The mask drops the file type,
  // leaving access for the owner only.
  EXPECT_EQ((::stat(folder_.cache_folder().parent_path().c_str(), &after), after.st_mode & 0777), 0700u);
  // Exactly the limit still travels in the reply (read without the JSON
  // reply, which would be 150 MB of text).
  const auto edge = read_archive_member(zip, "edge.txt", std::nullopt);
  ASSERT_TRUE(edge) << edge.error().text();
  ASSERT_TRUE(std::holds_alternative<ArchiveFileResponse::Bytes>(edge->content));
  EXPECT_EQ(std::get<ArchiveFileResponse::Bytes>(edge->content).data.size(), limit);
  // A changed archive is unpacked afresh.
  const std::string changed(limit + 1, 'r');
  // The new member has the same name and length as the old one, so only its content tells them
  // apart. The cache path must stay the same while the file behind it is replaced.
  folder_.python_zip("big.zip", {{"big.txt", changed}});
  EXPECT_EQ(temp_path_of(read(zip, "big.txt")), cached);
  EXPECT_EQ(test::read_file(cached), changed);
  // Pages come from the cache file.
  EXPECT_EQ(chunk(zip + "::big.txt", limit - 2, 10), "ok \"rrr\"");
}

TEST_F(ArchiveReadCommands, NestedArchivesLeaveNoCopies) {
  const auto inner = folder_.python_zip("inner.zip", {{"docs/c.txt", "inner c"}});
  folder_.file("in7/d/e.txt", "seven e");
  const auto inner7 = folder_.seven_zip("inner.7z", "in7", "-t7z");
  // The inner archives are stored as ordinary members, and each "::" in a request steps into one
  // of them.
  const auto outer = folder_.python_zip(
      "outer.zip", {{"b/inner.zip", test::read_file(inner)}, {"inner.7z", test::read_file(inner7)}});
  EXPECT_EQ(read(outer, "b/inner.zip::docs/c.txt"), bytes_reply("inner c"));
  // Case and backslashes are forgiven at both levels, since both are ZIP archives.
  EXPECT_EQ(read(outer, "B\\Inner.zip::docs\\c.txt"), bytes_reply("inner c"));
  EXPECT_EQ(read(outer, "inner.7z::d/e.txt"), bytes_reply("seven e"));
  EXPECT_EQ(list(outer, "b/inner.zip::docs"),
            "ok [{\"name\":\"c.txt\",\"is_dir\":false,\"size\":7,\"modified\":\"2024-03-05 14:07\"}]");
  // "seven e" has seven bytes, so offset 6 leaves only the last.
  EXPECT_EQ(chunk(outer + "::inner.7z::d/e.txt", 6, 100), "ok \"e\"");
  EXPECT_EQ(call("read_text_file", {{"path", outer + "::inner.7z::d/e.txt"}}), "ok \"seven e\"");
  // Inner archives unpacked on the way must be gone once the replies are back; other cache files
  // may stay.
  for (const auto& item : std::filesystem::directory_iterator(folder_.cache_folder()))
    EXPECT_FALSE(item.path().filename().string().starts_with("nested-")) << item.path();

  // Sixteen member levels are read; a seventeenth is refused before anything.
  std::string level = folder_.python_zip("l0.zip", {{"leaf.txt", "leaf"}});
  std::string path = "leaf.txt";
  // Fifteen rounds put fifteen "n.zip" steps before "leaf.txt", sixteen levels in all. `level`
  // holds the outermost archive so far, and each round wraps it in a new one while the path grows
  // at the front.
  for (int i = 1; i < 16; ++i) {
    level = folder_.python_zip(fmt::format("l{}.zip", i), {{"n.zip", test::read_file(level)}});
    path = "n.zip::" + path;
  }
  EXPECT_EQ(read(level, path), bytes_reply("leaf"));
  // The innermost archive holds no "n.zip", so following this path would end in a "not found"
  // error. Getting the nesting error instead shows that the depth is checked first.
  EXPECT_EQ(read(level, "n.zip::" + path), "err Archive nesting exceeds 16 levels");
}

}  // namespace
}  // namespace tx::archive
