/*
 * Checks the mount table reader against a fixed mountinfo text: parsing it into entries, picking
 * out the entries a user would call drives, and reading the same text back from a file. The
 * picking step takes the parser's output, so its tests chain parse_mount_table into
 * list_user_drives. The sample text is shared between tests, so a line added to it can shift the
 * expected count of 13, the index of the stick and the list of drives.
 */
#include "platform/mount_table.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {

// Lines as the kernel writes them, with optional fields and escapes.
constexpr std::string_view kMountInfo =
    "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
    "23 22 0:21 / /proc rw,nosuid shared:5 - proc proc rw\n"
    "24 22 0:22 / /sys rw,nosuid shared:6 - sysfs sysfs rw\n"
    "25 22 0:23 / /tmp rw shared:7 - tmpfs tmpfs rw\n"
    "26 22 8:17 / /media/ann/My\\040Stick ro,nosuid shared:9 master:3 - vfat /dev/sdb1 ro\n"
    "27 22 0:45 / /mnt/share rw - nfs4 srv:/export rw\n"
    "28 22 0:46 / /run/media/ann/PHONE rw - fuse.jmtpfs jmtpfs rw\n"
    "29 22 0:47 / /run/user/1000/doc rw - fuse.portal portal rw\n"
    "30 22 8:33 / /boot/efi rw - vfat /dev/sdc1 rw\n"
    "31 22 0:48 / /home/ann/fuse rw - fuse.sshfs ann@host:/ rw\n"
    "32 22 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "33 22 0:49 / /var/lib/docker/x rw - overlay overlay rw\n"
    "garbage line\n"
    "34 22 8:2 /data /srv/bind rw - ext4 /dev/sda2 rw";

TEST(MountTable, ParsesFieldsEscapesAndSkipsMalformedLines) {
  const auto table = parse_mount_table(kMountInfo);
  // Fourteen lines go in and the one without fields is dropped, leaving 13. The last line has no
  // newline and still counts.
  ASSERT_EQ(table.size(), 13u);
  const MountEntry& stick = table[4];
  EXPECT_EQ(stick.mount_point, "/media/ann/My Stick");
  EXPECT_EQ(stick.fs_type, "vfat");
  EXPECT_EQ(stick.source, "/dev/sdb1");
  EXPECT_EQ(stick.device_major, 8u);
  EXPECT_EQ(stick.device_minor, 17u);
  EXPECT_TRUE(stick.read_only);
  EXPECT_FALSE(table[0].read_only);
  EXPECT_EQ(table.back().mount_point, "/srv/bind");
}

TEST(MountTable, UserDrivesAreRootBlockDevicesNetworkAndRemovableMedia) {
  std::vector<std::string> points;
  for (const MountEntry& drive : list_user_drives(parse_mount_table(kMountInfo)))
    points.push_back(drive.mount_point);
  // Sorted by mount point, not in mount order. The vfat partition at /boot/efi is left out despite
  // its block device, while /srv/bind stays although it shares device 8:2 with the root.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/home/ann/fuse", "/media/ann/My Stick",
                                              "/media/cdrom", "/mnt/share",
                                              "/run/media/ann/PHONE", "/srv/bind"}));
}

TEST(MountTable, ALaterPseudoMountHidesTheDriveBeneath) {
  const auto table = parse_mount_table(
      "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
      "40 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
      "41 40 0:50 / /media/usb rw - tmpfs tmpfs rw\n");
  // Mount 41 has 40 as its parent and covers the same folder, so the stick can't be reached there;
  // the tmpfs itself is no drive, which leaves the root.
  ASSERT_EQ(list_user_drives(table).size(), 1u);
  EXPECT_EQ(list_user_drives(table)[0].mount_point, "/");
}

TEST(MountTable, ReadsAFileOrSaysWhyNot) {
  test::TempDir dir;
  const auto path = dir.path() / "mountinfo";
  std::ofstream(path) << kMountInfo;
  const auto table = read_mount_table(path);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->size(), 13u);
  EXPECT_FALSE(read_mount_table(dir.path() / "missing"));
  EXPECT_TRUE(read_mount_table());  // this process's own table
}

}  // namespace
}  // namespace tx::platform
