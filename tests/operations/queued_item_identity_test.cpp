// Identities of real objects in a temporary folder: files, folders and links
// to each, taken without following the final link.
#include "operations/queued_item_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "test_support/temp_dir.h"

namespace tx::operations {
namespace {

namespace fs = std::filesystem;
using records::LocalObjectIdentity;

// Compares what inspect_queued_item says about real objects with values the tests know or read
// from the system themselves. Each test makes its objects in temp_, a member made anew with the
// fixture, and looks at them by name through inspect(). Together the tests ask that an id survives
// a rewrite, changes when the file is replaced, and carries a word that tells a reused inode
// apart. The FIFO test also runs a second thread, whose blocked open shows whether the inspection
// opened the pipe for reading.
class LocalObjectIdentityTest : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return (temp_.path() / name).string(); }

  // Truncates an existing file instead of replacing it, so its inode stays the same. The stream is
  // a temporary that closes at the end of the statement, so the content is written out before the
  // next look.
  void write_file(std::string_view name, std::string_view content) const {
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
  }

  // Turns a failed inspection into a test failure and an empty identity, so the comparisons after
  // it still run. An ASSERT macro cannot be used here, as it returns without a value.
  LocalObjectIdentity inspect(std::string_view name) const {
    auto identity = inspect_queued_item(path(name));
    if (!identity) ADD_FAILURE() << identity.error().text();
    return identity.value_or(LocalObjectIdentity{});
  }

  ::tx::test::TempDir temp_;
};

bool has(std::uint32_t attributes, std::uint32_t bit) { return (attributes & bit) != 0; }

TEST_F(LocalObjectIdentityTest, KindsOfFilesFoldersAndLinks) {
  write_file("file", "abc");
  fs::create_directory(path("folder"));
  fs::create_symlink("file", path("link-to-file"));
  fs::create_directory_symlink("folder", path("link-to-folder"));
  fs::create_symlink("missing", path("dangling"));

  struct Case {
    const char* name;
    std::string_view kind;
    // Folders and links are expected to have size 0, though lstat would give the length of a
    // link's text, 4 for "file".
    std::uint64_t size;
    bool directory;
    std::optional<std::string> link_target;
  };
  const Case cases[] = {
      {"file", "regular-file", 3, false, std::nullopt},
      {"folder", "regular-directory", 0, true, std::nullopt},
      {"link-to-file", "symlink-file", 0, false, "file"},
      {"link-to-folder", "symlink-directory", 0, true, "folder"},
      {"dangling", "symlink-file", 0, false, "missing"},
  };
  struct stat folder_info {};
  ASSERT_EQ(::stat(temp_.path().c_str(), &folder_info), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LocalObjectIdentity identity = inspect(c.name);
    EXPECT_EQ(identity.object_kind, c.kind);
    EXPECT_EQ(identity.size, c.size);
    EXPECT_EQ(identity.link_target, c.link_target);
    EXPECT_EQ(identity.volume_serial, folder_info.st_dev);
    EXPECT_EQ(has(identity.attributes, records::kFileAttributeDirectory), c.directory);
    const bool link = c.link_target.has_value();
    EXPECT_EQ(has(identity.attributes, records::kFileAttributeReparsePoint), link);
    EXPECT_EQ(identity.reparse_tag,
              link ? std::optional(records::kReparseTagSymlink) : std::nullopt);
  }
  // A link is an object of its own, not the one it names.
  EXPECT_NE(inspect("link-to-file").file_id, inspect("file").file_id);
  EXPECT_NE(inspect("link-to-folder").file_id, inspect("folder").file_id);
}

TEST_F(LocalObjectIdentityTest, TrailingSeparatorsDoNotFollowTheLink) {
  fs::create_directory(path("folder"));
  fs::create_directory_symlink("folder", path("link"));
  const LocalObjectIdentity link = inspect("link");
  // A final slash makes the system's own lookup follow a link to a folder, so a look with the raw
  // text would describe the folder instead of the link.
  EXPECT_EQ(inspect("link/"), link);
  EXPECT_EQ(inspect("link//./"), link);
  EXPECT_EQ(inspect("folder/"), inspect("folder"));
}

TEST_F(LocalObjectIdentityTest, RewrittenFileKeepsItsIdButNotItsSizeOrTime) {
  write_file("file", "abc");
  ::timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                         {.tv_sec = 1, .tv_nsec = 500'000'000}};
  // The first entry, the access time, is left alone; the second puts the modification time at 1.5
  // s after 1970, far from the time the rewrite below will set.
  ASSERT_EQ(::utimensat(AT_FDCWD, path("file").c_str(), times, 0), 0);
  const LocalObjectIdentity before = inspect("file");
  EXPECT_EQ(inspect("file"), before);
  // Ticks of 100 ns since 1601: 1.5 s after 1970.
  EXPECT_EQ(before.last_write_time, (11'644'473'600ULL + 1) * 10'000'000 + 5'000'000);

  write_file("file", "abcdef");
  const LocalObjectIdentity after = inspect("file");
  EXPECT_EQ(after.file_id, before.file_id);
  EXPECT_EQ(after.volume_serial, before.volume_serial);
  EXPECT_EQ(after.size, 6U);
  EXPECT_NE(after.last_write_time, before.last_write_time);
}

TEST_F(LocalObjectIdentityTest, ReplacedFileIsAnotherObject) {
  write_file("file", "abc");
  const LocalObjectIdentity original = inspect("file");
  // Replace it at once, the way a tool saving in place would: the inode number
  // is then often reused, and only the rest of the identifier tells them apart.
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::remove(path("file"));
    write_file("file", "abc");
    const LocalObjectIdentity replaced = inspect("file");
    // The first 8 bytes are compared as the inode's part of the id and the rest as what tells
    // reuse apart. When the inode is the same and the rest is all zero, the two files cannot be
    // told apart, so the test is skipped instead of failing.
    const bool same_inode = std::equal(original.file_id.begin(), original.file_id.begin() + 8,
                                       replaced.file_id.begin());
    const bool has_discriminator = std::any_of(original.file_id.begin() + 8, original.file_id.end(),
                                               [](std::uint8_t byte) { return byte != 0; });
    if (same_inode && !has_discriminator) {
      GTEST_SKIP() << "the file system keeps neither inode generations nor birth times";
    }
    EXPECT_NE(replaced.file_id, original.file_id);
  }
}

// What tells a reused inode apart: the birth time where the file system keeps
// one (read with the look by name), else the generation (read through a handle).
TEST_F(LocalObjectIdentityTest, FilesAndFoldersCarryBirthTimeOrElseGeneration) {
  write_file("file", "abc");
  fs::create_directory(path("folder"));
  // Reads four bytes with the lowest first: bytes 1, 2, 0, 0 give 0, 0, 2 and then 2 * 256 + 1 =
  // 513.
  const auto word_at = [](const records::FileId& id, int offset) {
    std::uint32_t value = 0;
    for (int index = 3; index >= 0; --index) value = (value << 8) | id[offset + index];
    return value;
  };
  for (const char* name : {"file", "folder"}) {
    SCOPED_TRACE(name);
    struct statx birth {};
    ASSERT_EQ(::statx(AT_FDCWD, path(name).c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &birth), 0);
    const int fd = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    long generation = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) generation = 0;
    ::close(fd);
    const LocalObjectIdentity identity = inspect(name);
    // Asking for the birth time does not mean getting it; the returned mask says whether the field
    // was filled.
    if ((birth.stx_mask & STATX_BTIME) != 0) {
      const auto nanoseconds = static_cast<std::uint64_t>(birth.stx_btime.tv_sec) * 1'000'000'000U +
                               birth.stx_btime.tv_nsec;
      // The 64-bit count of nanoseconds is folded to 32 bits by XOR of its halves:
      // 0x0000000100000002 becomes 1 ^ 2 = 3. The generation's word must then stay 0.
      EXPECT_EQ(word_at(identity.file_id, 12),
                static_cast<std::uint32_t>(nanoseconds ^ (nanoseconds >> 32)));
      EXPECT_EQ(word_at(identity.file_id, 8), 0U);
    } else {
      EXPECT_EQ(word_at(identity.file_id, 8), static_cast<std::uint32_t>(generation));
    }
  }
}

// Opening a FIFO for reading would let a writer waiting in open() through,
// and a device's driver act: neither may happen for an identity.
TEST_F(LocalObjectIdentityTest, FifoIsIdentifiedWithoutBeingOpenedForReading) {
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  std::atomic<bool> writer_through{false};
  std::thread writer([&] {
    // Blocks until some reader opens the FIFO, so the flag is set early if the inspection opens it
    // for reading.
    const int fd = ::open(path("fifo").c_str(), O_WRONLY | O_CLOEXEC);
    writer_through = true;
    if (fd >= 0) ::close(fd);
  });
  const LocalObjectIdentity identity = inspect("fifo");
  EXPECT_EQ(identity.object_kind, "regular-file");
  EXPECT_EQ(identity.size, 0U);
  // Gives the writer time to start and reach its open. The check after it must not be a fatal one,
  // since leaving before join() would destroy a joinable thread object and end the program.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(writer_through.load());
  // Let the writer go.
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The reading end stays open until the writer is done. Closed earlier, it could leave a writer
  // that had not yet reached open() blocked and this join waiting for ever.
  writer.join();
  if (reader >= 0) ::close(reader);
}

TEST_F(LocalObjectIdentityTest, ReadonlyAndHiddenAttributes) {
  write_file("plain", "");
  write_file(".hidden", "");
  write_file("readonly", "");
  fs::permissions(path("readonly"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_EQ(inspect("plain").attributes, 0U);
  EXPECT_EQ(inspect(".hidden").attributes, records::kFileAttributeHidden);
  EXPECT_EQ(inspect("readonly").attributes, records::kFileAttributeReadonly);
}

TEST_F(LocalObjectIdentityTest, FailuresCarryTheSystemMessage) {
  EXPECT_EQ(inspect_queued_item(path("missing")).error().text(),
            "Cannot inspect queued item: No such file or directory (os error 2)");
  write_file("file", "");
  EXPECT_EQ(inspect_queued_item(path("file/inner")).error().text(),
            "Cannot inspect queued item: Not a directory (os error 20)");
}

}  // namespace
}  // namespace tx::operations
