// Snapshots in the plan's terms: times in 100 ns units since 1601, the
// attribute bits of the listings, size 0 for a folder, a link not followed.
#include <fcntl.h>
#include <sys/stat.h>

#include "copyplan/copy_plan_file_fixture.h"
#include "fileops/source_snapshot.h"
#include "platform/file_attributes.h"

namespace tx::copyplan::test {
namespace {

using fileops::kSnapshotStatxMask;
using fileops::snapshot_from_statx;

// AT_SYMLINK_NOFOLLOW makes a link describe itself and not its target. The name goes in beside the
// metadata because statx doesn't report it, and the hidden attribute depends on its leading dot.
SourceSnapshot snapshot_of(const fs::path& path) {
  struct statx info {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, kSnapshotStatxMask, &info), 0);
  return snapshot_from_statx(info, path.filename().string());
}

TEST(CopyPlanSnapshot, TakesTheItemsOwnMetadataInThePlansTerms) {
  tx::test::TempDir dir;
  const fs::path file = dir.path() / ".hidden";
  tx::test::write_file(file, "0123456789");
  ::chmod(file.c_str(), 0444);
  // UTIME_OMIT leaves the access time alone; the second element sets the last-write time.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");

  const SourceSnapshot of_file = snapshot_of(file);
  EXPECT_EQ(of_file.size, 10u);
  // 11,644,473,600 seconds lie between 1601 and 1970. The 123,456,789 ns become 1,234,567 units of
  // 100 ns, and the remaining 89 ns are dropped.
  EXPECT_EQ(of_file.last_write_time, (1'700'000'000ULL + 11'644'473'600ULL) * 10'000'000ULL + 1'234'567);
  EXPECT_EQ(of_file.attributes, platform::kAttributeReadonly | platform::kAttributeHidden);
  EXPECT_FALSE(of_file.is_directory);
  EXPECT_TRUE(of_file.captured);

  // Birth time is optional in statx, so the mask in the answer decides whether it can be checked
  // here.
  struct statx info {};
  ::statx(AT_FDCWD, file.c_str(), 0, STATX_BTIME, &info);
  if ((info.stx_mask & STATX_BTIME) != 0) {
    EXPECT_GT(of_file.creation_time, 0u);
  }

  const SourceSnapshot of_folder = snapshot_of(dir.path() / "folder");
  EXPECT_EQ(of_folder.size, 0u);
  EXPECT_TRUE(of_folder.is_directory);
  EXPECT_EQ(of_folder.attributes, platform::kAttributeDirectory);

  const SourceSnapshot of_link = snapshot_of(dir.path() / "link");
  EXPECT_FALSE(of_link.is_directory);
  EXPECT_EQ(of_link.attributes, platform::kAttributeReparsePoint);

  // The birth time field holds 5 but its mask bit is clear, so a conversion that ignored the mask
  // would give a nonzero creation time.
  info = {};
  info.stx_mask = STATX_TYPE | STATX_MODE | STATX_MTIME;  // a file system without birth times
  info.stx_mode = S_IFREG | 0644;
  info.stx_btime.tv_sec = 5;
  EXPECT_EQ(snapshot_from_statx(info, "f").creation_time, 0u);
}

}  // namespace
}  // namespace tx::copyplan::test
