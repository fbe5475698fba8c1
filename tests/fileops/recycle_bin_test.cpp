// The Recycle Bin policy of a selected item's volume: which mount is its
// volume, how "recycle-bin.json" is read, the texts when no trash can take
// the item, and the two timed steps around the lookup.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fileops/recycle_bin.h"
#include "operations/operations_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/private_mounts.h"
#include "test_support/temp_dir.h"

namespace tx::fileops {
namespace {

namespace fs = std::filesystem;
using operations::OperationControl;
using operations::test::FakeClock;

// The tests vary just the mount point and the minor number, and the minor is what the stubbed UUID
// lookup uses to tell one mount from another.
platform::MountEntry mount_at(const fs::path& point, std::uint32_t minor) {
  return {.mount_point = point.string(), .source = "/dev/test", .fs_type = "ext4",
          .device_major = 8, .device_minor = minor};
}

// Real folders under a temporary root, a mount table the test writes, and a
// UUID for the inner mount only.
class RecycleBinTest : public ::testing::Test {
 protected:
  // The root is made canonical first because the lookup resolves the item's folder. If the
  // temporary directory were itself reached through a link, the mount points built from an
  // unresolved root would not be prefixes of the resolved folder, and "/" would win instead.
  RecycleBinTest() : root_(fs::canonical(dir_.path()).string()) {
    fs::create_directories(dir_.path() / "config");
    fs::create_directories(dir_.path() / "vol" / "inner" / "deep");
    // The link's target is relative, so it is resolved from the link's own folder and leads to
    // vol/inner under the same root.
    fs::create_directory_symlink("vol/inner", dir_.path() / "shortcut");
    // The table is built on each call, and a test can assign another function to this member to
    // make the lookup fail at this point.
    system_.mounts = [this]() -> Result<std::vector<platform::MountEntry>> {
      return std::vector{mount_at("/", 1), mount_at(root_ + "/vol", 2),
                         mount_at(root_ + "/vol/inner", 3)};
    };
    // Minor 3 is the inner mount of the table above. "/" and "/vol" get no UUID, so just their
    // mount point can serve as a key in the store.
    system_.uuid = [](const platform::MountEntry& mount) -> std::optional<std::string> {
      if (mount.device_minor == 3) return "0f3c-uuid";
      return std::nullopt;
    };
    // By default each volume has a usable trash, so a lookup gets past this check unless a test
    // replaces it.
    system_.usable_trash = [](const platform::ItemVolume&) -> Result<void> { return {}; };
    system_.config_dir = dir_.path() / "config";
  }
  void store(std::string_view text) { test::write_file(dir_.path() / "config" / "recycle-bin.json", text); }
  std::string inner() const { return root_ + "/vol/inner"; }

  test::TempDir dir_;
  std::string root_;
  RecycleBinSystem system_;
};

// "/" is a prefix of each path, so the longest match has to win: for vol/inner/deep/file all three
// mounts match and the inner one is expected. A trailing slash, as in vol/inner/deep/, does not
// change the answer. The files named here are never created; it is enough that their folder
// exists.
TEST_F(RecycleBinTest, TheVolumeIsTheLongestMountOverTheRealFolder) {
  struct Case {
    std::string path;
    std::string root;
  };
  const Case cases[] = {
      {root_ + "/vol/inner/deep/file", inner()},
      {root_ + "/vol/inner/deep/", inner()},
      {root_ + "/vol/file", root_ + "/vol"},
      {root_ + "/vol/inner", root_ + "/vol"},  // a mount point lies in its parent's volume
      {root_ + "/shortcut/file", inner()},     // the folder's links are resolved
      {root_ + "/file", "/"},
  };
  for (const Case& c : cases) {
    const auto volume = resolve_recycle_bin_volume(c.path, system_);
    ASSERT_TRUE(volume) << c.path << ": " << volume.error().text();
    EXPECT_EQ(volume->root, c.root) << c.path;
    // The UUID must be present exactly when the inner mount was chosen, which also shows that it
    // was asked for the chosen mount and not for another match.
    EXPECT_EQ(volume->uuid.has_value(), c.root == inner()) << c.path;
  }
}

TEST_F(RecycleBinTest, AnythingOddInTheStoreIsAbsent) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no file
    std::optional<std::uint64_t> limit;
    bool nuke;
  };
  // The store's keys are JSON strings, so the quotes are part of this text and it can be pasted
  // straight into the rows.
  const std::string key = "\"" + inner() + "\"";
  // This entry answers 2 x 1,048,576 = 2,097,152 bytes and nuke true, values that differ from
  // those of the mount point entry, so a row shows which of the two was used.
  const std::string uuid_entry = R"("0f3c-uuid": {"MaxCapacity": 2, "NukeOnDelete": 1})";
  // MaxCapacity counts units of 1,048,576 bytes: 2048 gives 2,147,483,648. A value that is a
  // string, a fraction or above 4,294,967,295 leaves the limit unset, while 0 stays a real limit
  // of zero bytes. NukeOnDelete is true for 1 and 7, but false for 0, for -1 and for the string
  // "1". The damaged file lacks its last closing brace, so nothing in it counts, not even the
  // readable entry.
  const Case cases[] = {
      {"no file", std::nullopt, std::nullopt, false},
      {"2048", "{" + key + R"(: {"MaxCapacity": 2048}})", 2'147'483'648ULL, false},
      {"zero is a limit", "{" + key + R"(: {"MaxCapacity": 0}})", 0, false},
      {"strings", "{" + key + R"(: {"MaxCapacity": "2048", "NukeOnDelete": "1"}})", std::nullopt, false},
      {"nuke 7", "{" + key + R"(: {"NukeOnDelete": 7}})", std::nullopt, true},
      {"nuke 0", "{" + key + R"(: {"MaxCapacity": 1, "NukeOnDelete": 0}})", 1'048'576, false},
      {"beyond 32 bits", "{" + key + R"(: {"MaxCapacity": 4294967296, "NukeOnDelete": -1}})",
       std::nullopt, false},
      {"a fraction", "{" + key + R"(: {"MaxCapacity": 1.5}})", std::nullopt, false},
      {"damaged file", "{" + key + R"(: {"MaxCapacity": 2048})", std::nullopt, false},
      {"both keys: mount point first", "{" + key + R"(: {"MaxCapacity": 1}, )" + uuid_entry + "}",
       1'048'576, false},
      {"UUID only", "{" + uuid_entry + "}", 2'097'152, true},
      {"a damaged entry counts as missing", "{" + key + ": 5, " + uuid_entry + "}", 2'097'152, true},
  };
  for (const Case& c : cases) {
    // Without this the file of the row before would still be there for a row that stores none.
    // Removing a file that does not exist is no error.
    fs::remove(dir_.path() / "config" / "recycle-bin.json");
    if (c.stored) store(*c.stored);
    // The trace is optional: with a null pointer the same lookup runs and nothing is timed.
    const auto settings = query_recycle_bin_volume_settings(inner() + "/deep/f", nullptr, system_);
    ASSERT_TRUE(settings) << c.name;
    EXPECT_EQ(settings->volume_root, inner()) << c.name;
    EXPECT_EQ(settings->capacity_limit_bytes, c.limit) << c.name;
    EXPECT_EQ(settings->nuke_on_delete, c.nuke) << c.name;
  }
}

TEST_F(RecycleBinTest, TheStoreIsReadAtEveryLookupAndNeverWritten) {
  store("{\"" + inner() + R"(": {"NukeOnDelete": 1}})");
  EXPECT_TRUE(query_recycle_bin_volume_settings(inner() + "/f", nullptr, system_)->nuke_on_delete);
  const std::string changed = "{\"" + inner() + R"(": {"NukeOnDelete": 0}})";
  store(changed);
  EXPECT_FALSE(query_recycle_bin_volume_settings(inner() + "/f", nullptr, system_)->nuke_on_delete);
  // The exact listing also catches a temporary or backup file left beside the store.
  EXPECT_EQ(test::names_in(dir_.path() / "config"), std::vector<std::string>{"recycle-bin.json"});
  EXPECT_EQ(test::read_file(dir_.path() / "config" / "recycle-bin.json"), changed);
}

TEST_F(RecycleBinTest, AnItemWithoutAUsableTrashNamesItsVolume) {
  // Here the folder is missing, not just the item, so resolving it fails first and the text names
  // the item's path with the system's error.
  const std::string missing_folder = root_ + "/gone/f";
  EXPECT_EQ(resolve_recycle_bin_volume(missing_folder, system_).error().text(),
            "Recycle Bin is unavailable for " + missing_folder +
                ": No such file or directory (os error 2)");
  // From here on the trash check fails. The mount is already known at that point, so the text
  // names the volume root instead of the item.
  system_.usable_trash = [](const platform::ItemVolume&) -> Result<void> {
    return fail_errno(EROFS);
  };
  EXPECT_EQ(resolve_recycle_bin_volume(inner() + "/f", system_).error().text(),
            "Recycle Bin volume is unavailable for " + inner() +
                ": Read-only file system (os error 30)");
  // The trash stub still answers EROFS, yet the expected text is the one about the root: the mount
  // table is read before the trash is checked. This text carries no system error.
  system_.mounts = []() -> Result<std::vector<platform::MountEntry>> { return fail_errno(EACCES); };
  EXPECT_EQ(resolve_recycle_bin_volume(inner() + "/f", system_).error().text(),
            "Recycle Bin root is unavailable for " + inner() + "/f");
}

TEST_F(RecycleBinTest, ALookupRunsAsTwoTimedStepsAndStopsAtACancel) {
  FakeClock clock;
  OperationControl control;
  std::vector<DeletePreparationEvent> events;
  store(std::string("{\"") + inner() + R"(": {"MaxCapacity": 1}})");
  {
    // The trace lives in its own block so that it has ended before the second lookup starts with a
    // fresh one.
    DeletePreparationTrace trace(control, [&](const DeletePreparationEvent& e) { events.push_back(e); },
                                 clock);
    ASSERT_TRUE(query_recycle_bin_volume_settings(inner() + "/f", &trace, system_));
    EXPECT_EQ(trace.timings().size(), 2u);
    EXPECT_TRUE(trace.timings().contains("volume_identity"));
    EXPECT_TRUE(trace.timings().contains("recycle_policy"));
  }
  ASSERT_FALSE(events.empty());
  // std::get throws if the first event is of another kind, so this also requires that the stage is
  // announced before any step is recorded.
  EXPECT_EQ(std::get<DeletePreparationStageReport>(events.front()).stage, "delete_checking_recycle");
  bool uuid_read = false;
  // Cancelling from inside the stub places the cancel in the middle of the first step, with no
  // threads or timing involved.
  system_.usable_trash = [&](const platform::ItemVolume&) -> Result<void> {
    control.cancel();  // the cancel arrives while the volume is looked up
    return {};
  };
  system_.uuid = [&](const platform::MountEntry&) -> std::optional<std::string> {
    uuid_read = true;
    return std::nullopt;
  };
  // A new trace starts with no timings, so the missing "recycle_policy" below cannot be confused
  // with the one recorded by the first lookup. It has no listener.
  DeletePreparationTrace trace(control, {}, clock);
  const auto cancelled = query_recycle_bin_volume_settings(inner() + "/f", &trace, system_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is_preparation_cancelled(cancelled.error()));
  EXPECT_FALSE(trace.timings().contains("recycle_policy"));
  EXPECT_TRUE(uuid_read);  // the UUID belongs to the volume step, not the policy
}

// A real read-only file system: no trash can be made on it, so the lookup
// answers the volume text and the delete can offer to delete for good.
TEST(RecycleBinVolumes, AReadOnlyFileSystemIsUnavailable) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "ro");
  fs::create_directories(dir.path() / "data");
  const test::EnvironmentOverride data_home("XDG_DATA_HOME", (dir.path() / "data").string());
  // The body returns a text and leaves the comparison to the code outside. A failed mount answers
  // "mount failed" and so fails the test, while no answer at all means that the namespace could
  // not be had and the test is skipped.
  const auto answer = test::in_private_mounts([&]() -> std::string {
    const fs::path ro = dir.path() / "ro";
    if (!test::mount_tmpfs(ro, /*read_only=*/true)) return "mount failed";
    const auto volume =
        resolve_recycle_bin_volume((ro / "item").string(), system_recycle_bin(std::nullopt));
    return volume ? "usable" : volume.error().text();
  });
  if (!answer) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*answer, "Recycle Bin volume is unavailable for " + fs::canonical(dir.path()).string() +
                         "/ro: Read-only file system (os error 30)");
}

}  // namespace
}  // namespace tx::fileops
