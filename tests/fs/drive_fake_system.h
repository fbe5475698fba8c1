// A fake mount table, sysfs tree and label folder in a temporary folder,
// shaped like a machine with a SATA disk, an NVMe disk, a USB stick, an
// optical disc and a network share.
#pragma once

#include <fstream>

#include "fs/drive_system_paths.h"
#include "test_support/temp_dir.h"

namespace tx::test {

// The constructor builds the whole tree, and tests hand paths() to the drive code in place of the
// real system locations. The object must stay alive as long as those paths are read.
class FakeDriveSystem {
 public:
  FakeDriveSystem() {
    namespace stdfs = std::filesystem;
    const stdfs::path root = dir_.path();
    paths_.mountinfo = root / "mountinfo";
    paths_.sys = root / "sys";
    paths_.labels = root / "by-label";
    stdfs::create_directories(paths_.labels);
    stdfs::create_directories(root / "dev");

    // The arguments after the path are the removable flag, the rotational flag and the model.
    const auto sata = add_disk("devices/pci0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0", "1", "HDD Model");
    add_partition(sata, "sda1", "8:1");
    // The empty model makes add_disk skip that file; the next line writes it without the trailing
    // blanks the other disks have.
    const auto nvme = add_disk("devices/pci0/nvme/nvme0/nvme0n1", "0", "0", "");
    write(paths_.sys / "devices/pci0/nvme/nvme0/nvme0n1/device/model", "NVMe Model\n");
    add_partition(nvme, "nvme0n1p1", "259:1");
    const auto usb = add_disk("devices/pci0/usb1/1-1/host2/target2:0:0/2:0:0:0/block/sdb", "1", "1", "Stick");
    add_partition(usb, "sdb1", "8:17");
    const auto optical = add_disk("devices/pci0/ata2/host1/target1:0:0/1:0:0:0/block/sr0", "1", "1", "DVD");
    // A disc has no partition, so the device number leads straight to the disk's own folder.
    link_device(optical, "11:0");

    // The device files are empty; they are there so that the label link has something to point at.
    for (const char* device : {"sda1", "nvme0n1p1", "sdb1", "sr0"}) write(root / "dev" / device, "");
    // Label links write a space as \x20, and the backslash is doubled for C++. The details test
    // expects this one back as "System Disk".
    stdfs::create_symlink(root / "dev/sda1", paths_.labels / "System\\x20Disk");
    const std::string dev = (root / "dev").string();
    // Each line holds the mount id, parent id, device number, root, mount point and options, then
    // after the dash the file system type, source and its options. The stick stands before the
    // disc although the drive list puts /media/cd first, so the list has to sort. The tmpfs and
    // sysfs lines must be left out of it, and 0:50 has no entry under dev/block.
    write(paths_.mountinfo,
          "27 1 8:1 / / rw,relatime - ext4 " + dev + "/sda1 rw\n"
          "28 27 259:1 / /data rw,relatime - ext4 " + dev + "/nvme0n1p1 rw\n"
          "29 27 8:17 / /media/usb rw,relatime - vfat " + dev + "/sdb1 rw\n"
          "30 27 11:0 / /media/cd ro,relatime - iso9660 " + dev + "/sr0 ro\n"
          "31 27 0:50 / /mnt/share rw,relatime - nfs4 srv:/export rw\n"
          "32 27 0:51 / /tmp rw,relatime - tmpfs tmpfs rw\n"
          "33 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n");
  }

  const fs::DriveSystemPaths& paths() const { return paths_; }
  std::filesystem::path sys_disk(std::string_view relative) const { return paths_.sys / relative; }

 private:
  // Creates the parent folders too, so callers can name a deep file in a fresh tree.
  static void write(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }

  std::filesystem::path add_disk(std::string_view relative, std::string_view removable,
                                 std::string_view rotational, std::string_view model) {
    const auto disk = paths_.sys / relative;
    write(disk / "removable", std::string(removable) + "\n");
    write(disk / "queue/rotational", std::string(rotational) + "\n");
    // The blanks after the model give the reader something to trim.
    if (!model.empty()) write(disk / "device/model", std::string(model) + "   \n");
    return disk;
  }

  // The partition's folder gets no queue folder of its own. A lookup that starts at the device
  // number therefore has to go up to the disk to find the rotational flag.
  void add_partition(const std::filesystem::path& disk, std::string_view name, std::string_view number) {
    write(disk / name / "partition", "1\n");
    link_device(disk / name, number);
  }

  // Links a number such as 8:1 to its device folder, the way sysfs does. Each number can be used
  // once only, since making a link that exists already throws.
  void link_device(const std::filesystem::path& folder, std::string_view number) {
    std::filesystem::create_directories(paths_.sys / "dev/block");
    std::filesystem::create_symlink(folder, paths_.sys / "dev/block" / number);
  }

  TempDir dir_;
  fs::DriveSystemPaths paths_;
};

}  // namespace tx::test
