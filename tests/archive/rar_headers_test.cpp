// Our walk of RAR 4 and RAR 5 headers and the CRC check of stored entries it
// feeds: the committed fixtures, headers built here with valid CRCs but
// fields that lie, and every truncation and single-byte flip of a small
// archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <map>

#include "archive/archive_fixtures.h"
#include "archive/rar_headers.h"
#include "test_support/app_fixture.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// What the walk saw: one "size/d|f/crc" word per file header.
std::string walk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  RarHeaderWalker walker(fd);
  std::string out;
  // The bound ends the loop even if the walker kept returning the same header, so such a bug shows
  // as a long wrong string and not as a hang.
  for (int guard = 0; guard < 100; ++guard) {
    const auto file = walker.next_file();
    if (!file) break;
    out += fmt::format("{}{}/{}", out.empty() ? "" : " ", file->unpacked_size, file->is_dir ? "d" : "f");
    // The third part is left out when the walker offers no checksum, so "4/f" means an entry that
    // is listed but not checked.
    if (file->stored_crc) out += fmt::format("/{:08x}", *file->stored_crc);
  }
  ::close(fd);
  return out;
}

// Used both for header checksums and for file data, so the expected texts and the built archives
// agree by construction.
std::uint32_t crc32_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}
// Lowest byte first: le(0x8000, 2) gives 00 80. Higher bytes that do not fit the width are
// dropped, and a width above 8 would shift too far.
std::string le(std::uint64_t value, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
  return out;
}
// Seven bits to a byte, lowest first, with the top bit set while more follow. 500 is 0x1F4: the
// low seven bits 0x74 become F4, then 500 >> 7 leaves 03. The loop tests at its end so that zero
// still yields one byte.
std::string vint(std::uint64_t value) {
  std::string out;
  do {
    const auto low = static_cast<char>(value & 0x7F);
    value >>= 7;
    out += value ? static_cast<char>(low | 0x80) : low;
  } while (value);
  return out;
}

// RAR 5: `body` is everything after the size (type, flags, fields).
std::string rar5_header(std::string_view body) {
  const std::string sized = vint(body.size()) + std::string(body);
  // The checksum covers the size field as well as the body, so it is computed last. That way a
  // body with a false field still passes the checksum and reaches the walker's own range checks.
  return le(crc32_of(sized), 4) + sized;
}
std::string rar5_archive(std::string_view headers) {
  // The length is given because the signature ends in a zero byte, which a plain C string would
  // lose. A main header (type 1) comes before the headers under test and an end header (type 5)
  // after them.
  return std::string("Rar!\x1a\x07\x01\x00", 8) + rar5_header(vint(1) + vint(0) + vint(0)) + std::string(headers) +
         rar5_header(vint(5) + vint(0) + vint(0));
}
// A stored file "f" holding "data", CRC present; `compression`, `flags` and
// `extra` vary it.
std::string rar5_file(std::uint64_t compression = 0, std::uint64_t header_flags = 0x02, std::string extra = "") {
  // Bit 0x01 announces an extra area and must go with the size field added next; without it every
  // later field would be read one place off.
  std::string body = vint(2) + vint(header_flags | (extra.empty() ? 0 : 0x01));
  if (!extra.empty()) body += vint(extra.size());
  body += vint(4);  // data size
  // In order: file flags with the CRC bit, unpacked size, attributes, the CRC, compression, host
  // system, name length and name.
  body += vint(0x04) + vint(4) + vint(0x20) + le(crc32_of("data"), 4) + vint(compression) + vint(0) + vint(1) + "f";
  // The extra area closes the header, after the name, and so is under its checksum. The data
  // follows outside it.
  return rar5_header(body + extra) + "data";
}

// RAR 4: `fields` follow the 7-byte base.
std::string rar4_block(std::uint8_t type, std::uint16_t flags, std::string_view fields) {
  // The size counts the whole block head: 2 bytes of checksum, 1 of type, 2 of flags and 2 of
  // size, so a block without fields says 7.
  const std::string after = le(type, 1) + le(flags, 2) + le(7 + fields.size(), 2) + std::string(fields);
  // RAR 4 keeps only the low 16 bits of the CRC-32, taken over everything after the checksum
  // itself.
  return le(crc32_of(after) & 0xFFFF, 2) + after;
}
std::string rar4_archive(std::string_view blocks, std::uint16_t main_flags = 0) {
  return std::string("Rar!\x1a\x07\x00", 7) + rar4_block(0x73, main_flags, le(0, 6)) + std::string(blocks) +
         rar4_block(0x7B, 0x4000, "");
}
// The defaults make a sound stored entry: 0x8000 says data follows the header, method 0x30 is
// "stored". `large` takes the place of the high size halves, and `name_size` may differ from the
// one byte of name really written.
std::string rar4_file(std::uint16_t flags = 0x8000, std::uint8_t method = 0x30, std::string large = "",
                      std::uint16_t name_size = 1) {
  // The two leading fours are the packed and the unpacked size, equal because the data is stored.
  const std::string fields = le(4, 4) + le(4, 4) + le(2, 1) + le(crc32_of("data"), 4) + le(0, 4) + le(20, 1) +
                             le(method, 1) + le(name_size, 2) + le(0x20, 4) + large + "f";
  return rar4_block(0x74, flags, fields) + "data";
}

// What walk() gives for a sound entry from rar5_file() or rar4_file(): 4 bytes, a file, with its
// checksum.
const std::string kData = fmt::format("4/f/{:08x}", crc32_of("data"));

TEST(RarHeaderWalk, CommittedFixtures) {
  ArchiveFolder folder;
  // One text serves both formats, as the two archives hold the same tree. The last size is 12
  // because each é takes two bytes in UTF-8.
  const std::string stored =
      fmt::format("0/d 8/f/{:08x} 5/f/{:08x} 12/f/{:08x}", crc32_of("read me\n"), crc32_of("deep\n"),
                  crc32_of("alpha \xc3\xa9t\xc3\xa9\n"));
  // For the two bad checksums the walk reports what the header says; it does not compare it with
  // the data. The 5368709120 bytes are 5 GiB, which do not fit 32 bits, so that row also proves
  // the high half of the size is used.
  const std::pair<const char*, std::string> cases[] = {
      {"stored4.rar", stored},
      {"stored5.rar", stored},
      {"badcrc4.rar", "6/f/12345678"},
      {"badcrc5.rar", "6/f/12345678"},
      {"huge4.rar", fmt::format("5368709120/f 6/f/{:08x}", crc32_of("small\n"))},  // compressed: no check
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(walk(folder.fixture(name)), expected) << name;
  EXPECT_EQ(walk(folder.file("not.rar", "PK\3\4 something else")), "");
}

// Headers whose own CRC is right but whose fields lie end the walk (or drop
// the check) and never read outside what was read.
TEST(RarHeaderWalk, LyingHeadersEndTheWalk) {
  ArchiveFolder folder;
  // Nine bytes of FF carry 63 bits and the tenth adds seven more: 70 bits, too many for a 64-bit
  // value.
  const std::string ten_byte_overflow = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f";
  const std::pair<std::string, std::string> cases[] = {
      {"rar5 plain", rar5_archive(rar5_file())},
      {"rar5 self-extracting", "MZ" + std::string(5000, 'x') + rar5_archive(rar5_file())},
      {"rar5 service header first", rar5_archive(rar5_header(vint(3) + vint(0) + vint(0) + vint(0) + vint(0) +
                                                             vint(0) + vint(0) + vint(0) + vint(2) + "CM") +
                                                 rar5_file())},
      {"rar5 compressed", rar5_archive(rar5_file(1 << 7))},
      {"rar5 encrypted entry", rar5_archive(rar5_file(0, 0x02, vint(2) + vint(1) + "k"))},
      {"rar5 bad extra record", rar5_archive(rar5_file(0, 0x02, vint(9) + vint(1)))},
      {"rar5 split", rar5_archive(rar5_file(0, 0x02 | 0x10))},
      {"rar5 encrypted headers", std::string("Rar!\x1a\x07\x01\x00", 8) + rar5_header(vint(4) + vint(0) + "xx")},
      {"rar5 data past the end", rar5_archive(rar5_header(vint(2) + vint(2) + vint(1ULL << 62) + vint(0)))},
      {"rar5 data size overflows", rar5_archive(rar5_header(vint(2) + vint(2) + ten_byte_overflow))},
      {"rar5 extra larger than header", rar5_archive(rar5_header(vint(2) + vint(1) + vint(500) + vint(0)))},
      {"rar5 name past the header", rar5_archive(rar5_header(vint(2) + vint(0) + vint(0) + vint(4) + vint(0) +
                                                             vint(0) + vint(0) + vint(900) + "f"))},
      {"rar5 empty header", rar5_archive(rar5_header(""))},
      {"rar5 header size of 3 MiB", std::string("Rar!\x1a\x07\x01\x00", 8) + le(0, 4) + vint(3 << 20)},
      {"rar4 plain", rar4_archive(rar4_file())},
      {"rar4 compressed", rar4_archive(rar4_file(0x8000, 0x33))},
      {"rar4 encrypted entry", rar4_archive(rar4_file(0x8004))},
      {"rar4 split", rar4_archive(rar4_file(0x8002))},
      {"rar4 encrypted headers", rar4_archive(rar4_file(), 0x0080)},
      {"rar4 name past the header", rar4_archive(rar4_file(0x8000, 0x30, "", 500))},
      {"rar4 large flag without high sizes", rar4_archive(rar4_file(0x8100))},
      {"rar4 high packed size past the end", rar4_archive(rar4_file(0x8100, 0x30, le(1, 4) + le(0, 4)))},
      {"rar4 header shorter than its base", std::string("Rar!\x1a\x07\x00", 7) + le(0, 2) + "\x74" + le(0, 2) + le(3, 2)},
  };
  // Only the cases that still yield an entry are named here; a label missing from this map is
  // expected to give an empty walk. A new case that should list something needs the same label in
  // both tables.
  const std::map<std::string, std::string> expected = {
      {"rar5 plain", kData},           {"rar5 self-extracting", kData}, {"rar5 service header first", kData},
      {"rar5 compressed", "4/f"},      {"rar5 encrypted entry", "4/f"}, {"rar4 plain", kData},
      {"rar4 compressed", "4/f"},      {"rar4 encrypted entry", "4/f"},
  };
  for (const auto& [what, bytes] : cases) {
    const auto found = expected.find(what);
    EXPECT_EQ(walk(folder.file("lying.rar", bytes)), found == expected.end() ? "" : found->second) << what;
  }
}

// Reads through the app's commands, where the checksum found by the walk decides whether content
// is handed out.
class RarCrcReads : public ::testing::Test {
 protected:
  std::string read(const std::string& archive, const std::string& member) {
    return app_.run("read_archive_file", {{"archivePath", archive}, {"internalPath", member}});
  }
  ArchiveFolder folder_;
  tx::test::AppFixture app_;
};

TEST_F(RarCrcReads, StoredEntriesWithAWrongCrcFail) {
  for (const char* name : {"badcrc4.rar", "badcrc5.rar"}) {
    const auto rar = folder_.fixture(name);
    EXPECT_EQ(read(rar, "a.txt"), "err Failed to read RAR file: CRC error") << name;
    // Paging goes through the cache file, which is not left behind.
    EXPECT_EQ(app_.run("read_file_chunk", {{"path", rar + "::a.txt"}, {"offset", 0}, {"length", 3}}),
              "err RAR extraction failed: CRC error")
        << name;
    // A cache folder that was never made counts as clean too, and is_empty would throw on a
    // missing one.
    EXPECT_FALSE(std::filesystem::exists(folder_.cache_folder()) &&
                 !std::filesystem::is_empty(folder_.cache_folder()))
        << name;
  }
  // A stored entry with the right CRC beside one that is compressed.
  EXPECT_EQ(read(folder_.fixture("huge4.rar"), "small.txt"), "ok {\"type\":\"Bytes\",\"data\":[115,109,97,108,108,10]}");
}

// Every truncation and every single flipped byte of a small archive reads
// back the true content or fails: never other bytes, never a crash.
TEST_F(RarCrcReads, DamagedArchivesNeverPassOtherContent) {
  // The twelve bytes of "alpha été" and its line end, the content of a.txt in both fixtures.
  const std::string right = "ok {\"type\":\"Bytes\",\"data\":[97,108,112,104,97,32,195,169,116,195,169,10]}";
  for (const char* name : {"stored4.rar", "stored5.rar"}) {
    const auto source = folder_.fixture(name);
    std::ifstream in(source, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto check = [&](const std::string& damaged, const std::string& what) {
      const auto copy = folder_.file("damaged.rar", damaged);
      // The result is dropped on purpose: on damaged headers the walk only has to come back. The
      // reply of the read is what gets judged.
      walk(copy);
      const std::string reply = read(copy, "a.txt");
      EXPECT_TRUE(reply == right || reply.starts_with("err ")) << name << " " << what << ": " << reply;
    };
    // Starts with an empty file and stops one byte short of the whole.
    for (std::size_t size = 0; size < whole.size(); ++size) check(whole.substr(0, size), fmt::format("cut at {}", size));
    for (std::size_t at = 0; at < whole.size(); ++at) {
      std::string flipped = whole;
      // XOR with a nonzero value changes every byte, whatever it was. 0x21 turns over two of its
      // bits.
      flipped[at] = static_cast<char>(flipped[at] ^ 0x21);
      check(flipped, fmt::format("flip at {}", at));
    }
  }
}

}  // namespace
}  // namespace tx::archive
