// Opening a ZIP archive whose directory cannot be read fails as corrupt and
// leaves nothing behind: every libzip source made for the failed open goes
// with it. The leak check is the sanitizer build's.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <string>
#include <vector>

#include "archive/staged_zip_writer.h"
#include "archive/zip_reader.h"
#include "archive_fixtures.h"
#include "zip_writer.h"

namespace tx::archive {
namespace {

using test::ArchiveFolder;

// A copy of `bytes` with the little-endian field at `at` set to `value`.
std::string with_field(std::string bytes, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

TEST(DamagedZipOpen, ADirectoryThatCannotBeReadFailsAsCorruptAndFreesWhatTheOpenMade) {
  const auto written = test::write_zip({{.name = "a.txt", .content = test::bytes_of("first member")},
                                        {.name = "b.txt", .content = test::bytes_of("second member")}});
  const std::string good(written.begin(), written.end());
  const std::size_t directory = good.find("PK\1\2");
  const std::size_t end_record = good.rfind("PK\5\6");
  ASSERT_NE(directory, std::string::npos);
  ASSERT_NE(end_record, std::string::npos);
  std::string garbage_directory = good;
  for (std::size_t at = directory; at < end_record; ++at) garbage_directory[at] = 'Z';

  const struct {
    const char* damage;
    std::string bytes;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2)},
      {"end record cut", good.substr(0, good.size() - 5)},
      {"garbage directory", garbage_directory},
      {"directory offset past the end", with_field(good, end_record + 16, 0xFFFF, 4)},
      {"more entries than the directory holds", with_field(with_field(good, end_record + 8, 50, 2), end_record + 10, 50, 2)},
  };
  ArchiveFolder folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    const std::string path = folder.file("damaged.zip", c.bytes);
    const auto read = ZipArchive::open(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), ErrorKind::Corrupt);
    EXPECT_TRUE(read.error().text().starts_with("Failed to read archive: ")) << read.error().text();
    const auto edited = EditSourceArchive::open(path, "open: ", "read: ");
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error().kind(), ErrorKind::Corrupt);
    EXPECT_TRUE(edited.error().text().starts_with("read: ")) << edited.error().text();
  }
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "the leak report above";
#endif
}

}  // namespace
}  // namespace tx::archive
