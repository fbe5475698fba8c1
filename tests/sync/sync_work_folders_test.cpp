// The work folders killed hosts leave behind go at the next start; those of
// live hosts, held ones and anything that only looks like one stay.
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sync/sync_session.h"
#include "sync/sync_work_folders.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::sync_test {
namespace {

namespace fs = std::filesystem;

// A process id that ran and no longer does.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// TMPDIR pointed at a folder of the test's own while it lives.
class TemporaryFolderVariable {
 public:
  explicit TemporaryFolderVariable(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~TemporaryFolderVariable() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

fs::path work_folder_with_database(const fs::path& root, const std::string& name) {
  const fs::path folder = root / name;
  fs::create_directories(folder);
  test::write_file(folder / "sync-1-5.sqlite", "rows");
  test::write_file(folder / "sync-1-5.sqlite-wal", "log");
  return folder;
}

TEST(SyncWorkFolders, KilledHostsFoldersGoAtTheNextStartOthersStay) {
  test::TempDir temp;
  fs::create_directories(temp.path() / fmt::format("tarvex-{}", ::geteuid()));
  fs::permissions(temp.path() / fmt::format("tarvex-{}", ::geteuid()), fs::perms::owner_all);
  const fs::path root = temp.path() / fmt::format("tarvex-{}", ::geteuid()) / "tarvex-sync-sessions";
  const pid_t ended = ended_process_id();

  const fs::path killed = work_folder_with_database(root, fmt::format("{}-1700000000000000000", ended));
  const fs::path live = work_folder_with_database(root, fmt::format("{}-1700000000000000001", ::getppid()));
  // A process that took an ended one's id holds its folder.
  const fs::path held = work_folder_with_database(root, fmt::format("{}-1700000000000000002", ended));
  const platform::FileHandle hold = hold_sync_work_folder(held);
  ASSERT_TRUE(hold.valid());
  const fs::path other = work_folder_with_database(root, fmt::format("notes-{}", ended));
  // A link under a killed host's name leads elsewhere: nothing there is touched.
  const fs::path elsewhere = work_folder_with_database(temp.path(), "elsewhere");
  fs::create_directory_symlink(elsewhere, root / fmt::format("{}-1700000000000000003", ended));

  {
    const TemporaryFolderVariable variable(temp.path());
    const sync::SyncSessionRegistry started;
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(live / "sync-1-5.sqlite-wal"));
    EXPECT_TRUE(fs::exists(held / "sync-1-5.sqlite"));
    EXPECT_TRUE(fs::exists(other / "sync-1-5.sqlite"));
    EXPECT_TRUE(fs::is_symlink(root / fmt::format("{}-1700000000000000003", ended)));
    EXPECT_TRUE(fs::exists(elsewhere / "sync-1-5.sqlite"));
    EXPECT_EQ(started.work_folder().parent_path(), root);
    EXPECT_TRUE(fs::is_directory(started.work_folder()));

    // The running host's own folder is held, so no other start removes it.
    const platform::FileHandle second = hold_sync_work_folder(started.work_folder());
    EXPECT_FALSE(second.valid());
  }
}

}  // namespace
}  // namespace tx::sync_test
