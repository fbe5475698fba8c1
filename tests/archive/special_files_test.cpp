// FIFOs, devices and endless files where an archive, a packed source or an
// overwritten destination is expected: every reader and the publication
// refuse them at once, and a packed file is read only up to the size it had.
// Each case runs under a deadline; one that waits on a FIFO is set free by a
// writer, so a regression fails here instead of hanging the run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "archive/archive_publication.h"
#include "archive/create_archive_job.h"
#include "archive/libarchive_library.h"
#include "archive/libarchive_reader.h"
#include "archive/publication_receipt.h"
#include "archive/staged_zip_writer.h"
#include "archive/zip_reader.h"
#include "operations/operation_registry.h"
#include "test_support/app_fixture.h"
#include "test_support/files.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::archive {
namespace {

namespace stdfs = std::filesystem;
using tx::test::result_text;

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(at("data/folder"));
    tx::test::write_file(at("data/folder/a.txt"), "alpha");
    ASSERT_EQ(::mkfifo(at("data/fifo.zip").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("data/folder/pipe").c_str(), 0600), 0);
    stdfs::create_symlink(at("data/fifo.zip"), at("data/link-to-fifo.zip"));
    stdfs::create_symlink("/dev/zero", at("data/link-to-zero.zip"));
    registry_ = &fixture_.app().states().manage<operations::OperationRegistry>();
  }

  std::string at(std::string_view name) const { return (dir_.path() / name).string(); }

  // The text the work ends with; a FIFO it still waits on after a second is
  // opened for writing, which lets it go on, and the case fails.
  std::string within_a_second(const std::string& label, std::function<std::string()> work) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << label << ": no answer within a second";
      for (const char* fifo : {"data/fifo.zip", "data/folder/pipe"}) {
        const int writer = ::open(at(fifo).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
      }
    }
    return done.get();
  }

  Result<void> pack(std::vector<std::string> sources, const std::string& destination, bool overwrite = false) {
    return create_archive_job(fixture_.app(), *registry_,
                              PackJobInput{std::move(sources), destination, std::nullopt, std::nullopt, overwrite});
  }

  tx::test::TempDir dir_;
  tx::test::AppFixture fixture_;
  operations::OperationRegistry* registry_ = nullptr;
};

TEST_F(SpecialFiles, ReadersRefuseThemAtOnceWithTheirOwnTexts) {
  struct Case {
    std::string label;
    std::function<std::string()> run;
    std::string expected;
  };
  const std::string fifo = at("data/fifo.zip");
  const std::vector<Case> cases = {
      {"zip reader, FIFO", [&] { return result_text(ZipArchive::open(fifo)); },
       "Failed to open archive: Not a regular file"},
      {"zip reader, link to a FIFO", [&] { return result_text(ZipArchive::open(at("data/link-to-fifo.zip"))); },
       "Failed to open archive: Not a regular file"},
      {"zip reader, link to /dev/zero", [&] { return result_text(ZipArchive::open(at("data/link-to-zero.zip"))); },
       "Failed to open archive: Not a regular file"},
      {"zip reader, folder", [&] { return result_text(ZipArchive::open(at("data/folder"))); },
       "Failed to open archive: Is a directory (os error 21)"},
      {"edited archive, FIFO",
       [&] { return result_text(EditSourceArchive::open(fifo, "Failed to open zip: ", "Failed to read zip: ")); },
       "Failed to open zip: Not a regular file"},
      {"digest, FIFO", [&] { return result_text(sha256_file_hex(fifo)); }, "Not a regular file"},
      {"identified digest, /dev/zero", [&] { return result_text(identified_sha256("/dev/zero")); },
       "Not a regular file"},
  };
  for (const Case& each : cases) EXPECT_EQ(within_a_second(each.label, each.run), each.expected) << each.label;

  if (libarchive_library() != nullptr) {
    EXPECT_EQ(within_a_second("7z reader, FIFO",
                              [&] { return result_text(StreamArchive::open(fifo, ArchiveKind::SevenZip)); }),
              "Not a regular file");
  }
}

TEST_F(SpecialFiles, AnOverwriteNeverReplacesOrOpensAFifoOrADevice) {
  const stdfs::path config = at("config");
  for (const std::string target : {at("data/fifo.zip"), at("data/link-to-fifo.zip"), at("data/link-to-zero.zip")}) {
    const std::string staged = at("data/.target.tx-pack-1-0");
    tx::test::write_file(staged, "new");
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    EXPECT_EQ(within_a_second(target, [&] { return result_text(publish_staged_file(config, staged, target, true)); }),
              "Not a regular file")
        << target;
    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << target;
    EXPECT_FALSE(stdfs::exists(publications_folder(config)) && !stdfs::is_empty(publications_folder(config)));
    stdfs::remove(staged);
  }
}

TEST_F(SpecialFiles, PackingRefusesThemAndLeavesNoStagedFile) {
  struct Case {
    std::vector<std::string> sources;
    std::string destination;
    bool overwrite;
  };
  const std::vector<Case> cases = {
      {{at("data/folder")}, at("out/folder.zip"), false},        // a FIFO inside a packed folder
      {{"/dev/zero"}, at("out/zero.zip"), false},                 // a device that never ends
      {{at("data/folder/a.txt")}, at("data/fifo.zip"), true},      // a FIFO to overwrite
      {{at("data/folder/a.txt")}, at("data/link-to-zero.zip"), true},
  };
  stdfs::create_directories(at("out"));
  for (const Case& each : cases) {
    EXPECT_EQ(within_a_second(each.destination,
                              [&] { return result_text(pack(each.sources, each.destination, each.overwrite)); }),
              "Not a regular file")
        << each.destination;
  }
  EXPECT_TRUE(stdfs::is_empty(at("out")));
  EXPECT_EQ(tx::test::names_in(at("data")),
            (std::vector<std::string>{"fifo.zip", "folder", "link-to-fifo.zip", "link-to-zero.zip"}));
}

TEST_F(SpecialFiles, AFileThatSaysItIsEmptyButNeverEndsIsPackedEmpty) {
  // /proc/self/pagemap is a regular file of size 0 that reads on for
  // hundreds of gigabytes.
  if (!stdfs::exists("/proc/self/pagemap")) GTEST_SKIP() << "no /proc/self/pagemap here";
  const std::string destination = at("pagemap.zip");
  ASSERT_EQ(within_a_second("pagemap", [&] { return result_text(pack({"/proc/self/pagemap"}, destination)); }), "ok");
  auto archive = ZipArchive::open(destination);
  ASSERT_TRUE(archive) << archive.error().text();
  ASSERT_EQ(archive->entry_count(), 1u);
  EXPECT_EQ(archive->entry_info(0)->size, 0u);
}

}  // namespace
}  // namespace tx::archive
