// Metadata writers on a full disk: they say so in the system's words, and
// the store and the journal stay whole; a root made on a full disk leaves
// nothing behind. Each scenario runs on a small tmpfs of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>

#include "journal_fixture.h"
#include "portable_metadata/item_labels.h"
#include "portable_metadata/journal_database.h"
#include "portable_metadata/journal_operations.h"
#include "portable_metadata/managed_roots.h"
#include "portable_metadata/tags.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"

namespace tx::portable_metadata {
namespace full_disk_test {

namespace fs = std::filesystem;
using test::result_text;

constexpr std::string_view kDiskFull = "No space left on device (os error 28)";

// Writes `folder`/filler until the file system refuses a byte more.
std::string fill(const fs::path& folder) {
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "the filler cannot be made";
  static const std::string block(4096, 'f');
  ssize_t wrote = 0;
  while ((wrote = ::write(fd, block.data(), block.size())) > 0) {
  }
  // A last short write can still have taken the rest of a block.
  while (::write(fd, "f", 1) == 1) {
  }
  const int code = errno;
  ::close(fd);
  return code == ENOSPC ? "" : "the filler ended without ENOSPC";
}

// The text of a failed scenario's set-up or check, empty while all holds.
std::string expect_equal(const std::string& what, const std::string& got, std::string_view wanted) {
  return got == wanted ? "" : what + ": " + got + " (wanted " + std::string(wanted) + ")\n";
}

// Makes a tmpfs of `size` at `folder`; false when the system refuses.
using MountDisk = std::function<bool(const fs::path& folder, const std::string& size)>;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  }

  // The answer of `body`, run once in a private mount namespace (a test
  // calls this once: the namespace's process runs the test again up to its
  // first call), where it may mount small disks under `folder`.
  static std::optional<std::string> on_small_disks(
      const std::function<std::string(const fs::path& folder, const MountDisk& mount)>& body) {
    return test::in_private_mounts([&]() -> std::string {
      test::TempDir dir;
      return body(dir.path(), [](const fs::path& folder, const std::string& size) {
        fs::create_directories(folder);
        return test::mount_tmpfs(folder, false, size);
      });
    });
  }
};

constexpr std::string_view kNoTmpfs = "no tmpfs";

// Why a scenario's answer cannot tell anything, if it cannot.
std::optional<std::string> skip_reason(const std::optional<std::string>& answer) {
  if (!answer) return "no private mount namespace can be made here";
  if (*answer == kNoTmpfs) return "a tmpfs cannot be mounted here";
  return std::nullopt;
}

TEST_F(FullDisk, AManagedRootMadeOnAFullDiskFailsAndLeavesNothing) {
  const auto answer = on_small_disks([](const fs::path& folder, const MountDisk& mount) -> std::string {
    const auto disk = folder / "disk";
    if (!mount(disk, "256k")) return std::string(kNoTmpfs);
    fs::create_directories(disk / "existing");
    if (auto filled = fill(disk); !filled.empty()) return filled;
    std::string failures;
    for (const auto* name : {"new/deeper", "existing"}) {
      const auto status = initialize_managed_root((disk / name).string(), std::nullopt);
      failures += expect_equal(std::string("init of ") + name,
                               status ? "available " + std::to_string(status->available) : status.error().text(),
                               kDiskFull);
    }
    // A writer that would make the store is refused the same way.
    failures += expect_equal("a label on a new root",
                             result_text(write_item_label((disk / "other").string(), (disk / "other/a").string(),
                                                          std::optional<std::string>("draft"))),
                             kDiskFull);
    const auto names = test::names_in(disk);
    failures += expect_equal("what is left", names.size() == 2 ? names[0] + " " + names[1] : "other names",
                             "existing filler");
    failures += expect_equal("what is left in the existing root",
                             std::to_string(test::names_in(disk / "existing").size()), "0");
    return failures;
  });
  if (const auto reason = skip_reason(answer)) GTEST_SKIP() << *reason;
  EXPECT_EQ(*answer, "");
}

TEST_F(FullDisk, WritersSayTheDiskIsFullAndKeepTheStoreAndTheJournalWhole) {
  struct Writer {
    std::string_view name;
    std::function<Result<void>(const std::string& root, const fs::path& journal)> write;
  };
  const Writer writers[] = {
      {"set_item_label",
       [](const std::string& root, const fs::path&) {
         return write_item_label(root, root + "/a.jpg", std::optional<std::string>("review"));
       }},
      {"upsert_tag",
       [](const std::string& root, const fs::path&) -> Result<void> {
         TX_TRY(upsert_tag(root, {"t-new", "New", "new", "#000"}));
         return {};
       }},
      {"set_item_tags",
       [](const std::string& root, const fs::path&) {
         return write_item_tags(root, root + "/a.jpg", {"t-new"}, false, false);
       }},
      {"prepare_metadata_operation",
       [](const std::string& root, const fs::path& journal) {
         return prepare_journal_operation(journal, "op-full", {test::journal_request(root, root + "/a.jpg", "/b.jpg")});
       }},
  };
  // Afresh, the opening itself meets the full disk (the shared memory cannot
  // be made); with the store held open by another connection, whose log was
  // emptied first, the opening succeeds and the write meets it.
  const auto answer = on_small_disks([&](const fs::path& folder, const MountDisk& mount) -> std::string {
    std::string failures;
    int index = 0;
    for (const bool held : {false, true}) {
      for (const auto& writer : writers) {
        const auto disk = folder / std::to_string(index++);
        if (!mount(disk, "1m")) return std::string(kNoTmpfs);
        const auto scenario = std::string(writer.name) + (held ? ", store held open: " : ", store opened afresh: ");
        const auto root = (disk / "root").string();
        const auto journal = disk / "config" / kJournalFileName;
        const auto item = root + "/a.jpg";
        if (!initialize_managed_root(root, std::nullopt) || !upsert_tag(root, {"t-old", "Old", "old", "#fff"}) ||
            !write_item_label(root, item, std::optional<std::string>("draft")) ||
            !write_item_tags(root, item, {"t-old"}, false, false) ||
            !prepare_journal_operation(journal, "op-before", {test::journal_request(root, item, "/c.jpg")})) {
          return scenario + "the store and the journal cannot be made";
        }
        std::optional<platform::SqliteConnection> holder;
        if (held) {
          auto opened = open_metadata_store(root);
          if (!opened || !opened->execute("PRAGMA wal_checkpoint(TRUNCATE)")) return scenario + "no holder";
          holder = std::move(*opened);
        }
        if (auto filled = fill(disk); !filled.empty()) return scenario + filled;
        failures += expect_equal(scenario + "the writer", result_text(writer.write(root, journal)), kDiskFull);
        holder.reset();
        fs::remove(disk / "filler");

        const auto row = [&](const fs::path& database, std::string_view sql) {
          const auto rows = test::sqlite_tool_rows(database, sql);
          return rows.size() == 1 ? rows[0] : std::to_string(rows.size()) + " rows";
        };
        const auto store = metadata_store_path(root);
        failures += expect_equal(scenario + "the store's check", row(store, "PRAGMA quick_check"), "ok");
        failures += expect_equal(scenario + "the label", row(store, "SELECT label_id FROM item_metadata"), "draft");
        failures += expect_equal(scenario + "the tags", row(store, "SELECT group_concat(id) FROM tags"), "t-old");
        failures += expect_equal(scenario + "the item's tags", row(store, "SELECT group_concat(tag_id) FROM item_tags"),
                                 "t-old");
        failures += expect_equal(scenario + "the journal", row(journal, "SELECT group_concat(id) FROM operations"),
                                 "op-before");
      }
    }
    return failures;
  });
  if (const auto reason = skip_reason(answer)) GTEST_SKIP() << *reason;
  EXPECT_EQ(*answer, "");
}

}  // namespace full_disk_test
}  // namespace tx::portable_metadata
