// Which path texts count as local absolute paths, and what a typed path
// leads to before a panel navigates there.
#include "fs/local_path_rules.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "test_support/temp_dir.h"

namespace tx::fs {
namespace {
namespace stdfs = std::filesystem;

// The path goes in alone, with no file system or mount table beside it, so the answer rests on the
// text: `//srv/share` and `/a/../b` pass as they stand, unresolved, whether or not such a folder
// exists.
TEST(LocalPathRules, AbsoluteLocalPaths) {
  struct Case {
    std::string path;
    bool expected;
  };
  // The last row gives its length because the text holds a NUL: built from the bare literal, the
  // string would end at `/a`, which is an acceptable path, and the row would test nothing. The
  // `::` row begins with a slash and is still refused, so a leading slash is necessary but not
  // enough.
  const Case cases[] = {
      {"/", true},
      {"/data/x", true},
      {"//srv/share", true},
      {"/a/../b", true},
      {"", false},
      {"data/x", false},
      {"./x", false},
      {"C:\\data", false},
      {"/a.zip::inner.txt", false},
      {"DEVICE://phone/x", false},
      {"NETWORK://", false},
      {std::string("/a\0b", 4), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_local_absolute_path(c.path), c.expected) << c.path;
}

TEST(LocalPathRules, AuthenticationErrors) {
  for (const int code : {EACCES, ENOKEY, EKEYEXPIRED, EKEYREJECTED}) {
    EXPECT_TRUE(is_authentication_error(Error::from_errno(code))) << code;
  }
  // EPERM stands here although EACCES counts as an authentication error: the two refusals must not
  // be merged. An unreachable host or a timeout is no sign-in matter either.
  for (const int code : {ENOENT, EPERM, EIO, ETIMEDOUT, EHOSTDOWN}) {
    EXPECT_FALSE(is_authentication_error(Error::from_errno(code))) << code;
  }
  // A refusal that did not come from the system is none a sign-in cures.
  EXPECT_FALSE(is_authentication_error(Error::with_text(ErrorKind::Denied, "refused")));
}

class NavigationFixture : public ::testing::Test {
 protected:
  // Both links hold relative targets, which resolve from the folder the link lies in, so `link`
  // leads to `folder` beside it. Creating a link never checks its target, which is how `dangling`
  // can point at nothing.
  void SetUp() override {
    stdfs::create_directory(root() / "folder");
    std::ofstream(root() / "folder" / "file.txt") << "x";
    stdfs::create_directory_symlink("folder", root() / "link");
    stdfs::create_symlink("nowhere", root() / "dangling");
  }
  // Joins under the temporary root and keeps a trailing slash as typed, as the `folder/` case
  // needs. The argument must not start with a slash: joining an absolute path would replace the
  // root.
  std::string at(std::string_view relative) const { return (root() / relative).string(); }
  const stdfs::path& root() const { return dir_.path(); }

  test::TempDir dir_;
};

const auto kLocal = [](std::string_view) { return false; };
const auto kNetwork = [](std::string_view) { return true; };

TEST_F(NavigationFixture, ClassifiesWhatThePathNames) {
  struct Case {
    std::string path;
    NavigationTargetKind expected;
  };
  // Missing covers three different failures: no such name, a name below a regular file (ENOTDIR
  // rather than ENOENT), and a link whose target is gone. `/dev/null` exists but is neither folder
  // nor regular file, hence Invalid.
  const Case cases[] = {
      {at("folder"), NavigationTargetKind::Directory},
      {at("folder/"), NavigationTargetKind::Directory},
      {at("link"), NavigationTargetKind::Directory},
      {at("folder/file.txt"), NavigationTargetKind::File},
      {at("folder/missing"), NavigationTargetKind::Missing},
      {at("folder/file.txt/below"), NavigationTargetKind::Missing},
      {at("dangling"), NavigationTargetKind::Missing},
      {"/", NavigationTargetKind::Directory},
      {"/dev/null", NavigationTargetKind::Invalid},
      {"folder", NavigationTargetKind::Invalid},
      {"", NavigationTargetKind::Invalid},
      {"DEVICE://phone", NavigationTargetKind::Invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_navigation_target(c.path, system_item_file_system(), kLocal), c.expected)
        << c.path;
  }
}

// Refuses chosen paths the way a share or a protected folder would.
class RefusingFileSystem : public ItemFileSystem {
 public:
  // Both sets are matched against the exact text handed to the call, so an entry must be spelled
  // as the classifier passes it; `folder/` would not match `folder`.
  std::set<std::string> unlistable;
  std::set<std::string> unreadable;
  int error = EACCES;

  // The refusal is returned as the errno number itself, not as -1 with errno set. Paths outside
  // the set go to the real implementation, so the rest of the tree behaves normally.
  int stat_at(int dir_fd, const char* name, bool follow, struct statx& out) const override {
    if (unreadable.contains(name)) return error;
    return ItemFileSystem::stat_at(dir_fd, name, follow, out);
  }
  int open_directory(int dir_fd, const char* path, platform::FileHandle& out) const override {
    if (unlistable.contains(path)) return error;
    return ItemFileSystem::open_directory(dir_fd, path, out);
  }
};

TEST_F(NavigationFixture, RefusalsNeedSignInOnlyOnNetworkPaths) {
  RefusingFileSystem fs;
  fs.unlistable = {at("folder")};
  EXPECT_EQ(classify_navigation_target(at("folder"), fs, kLocal), NavigationTargetKind::Inaccessible);
  // The file itself is in neither set. Only opening its parent folder is refused, so this answer
  // shows that a file counts as reachable only when the folder around it can be opened.
  EXPECT_EQ(classify_navigation_target(at("folder/file.txt"), fs, kLocal),
            NavigationTargetKind::Inaccessible);
  EXPECT_EQ(classify_navigation_target(at("folder"), fs, kNetwork),
            NavigationTargetKind::AuthenticationRequired);
  EXPECT_EQ(classify_navigation_target(at("folder/file.txt"), fs, kNetwork),
            NavigationTargetKind::AuthenticationRequired);

  // From here the stat of the folder fails too, with whatever `error` holds at the time;
  // `unlistable` keeps its entry. ENOKEY leads to a sign-in just as EACCES did.
  fs.unreadable = {at("folder")};
  fs.error = ENOKEY;
  EXPECT_EQ(classify_navigation_target(at("folder"), fs, kNetwork),
            NavigationTargetKind::AuthenticationRequired);
  // A network path alone does not ask for a sign-in: the error must be an authentication error as
  // well. EIO is not one, so the target is merely Inaccessible, and neither EIO nor ELOOP is
  // mistaken for Missing.
  fs.error = EIO;
  EXPECT_EQ(classify_navigation_target(at("folder"), fs, kNetwork), NavigationTargetKind::Inaccessible);
  fs.error = ELOOP;
  EXPECT_EQ(classify_navigation_target(at("folder"), fs, kLocal), NavigationTargetKind::Inaccessible);
}

TEST(LocalPathRules, NetworkPathsLieOnNetworkMounts) {
  // In each row the second number is the parent mount and the fifth field the mount point. Mounts
  // 32 and 33 share one mount point, and 33 has 32 as its parent, so it lies on top.
  const auto table = platform::parse_mount_table(
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 21 0:40 / /mnt/share rw - cifs //srv/share rw\n"
      "31 30 8:2 / /mnt/share/usb rw - vfat /dev/sdb1 rw\n"
      "32 21 0:41 / /mnt/nfs rw - nfs4 srv:/export rw\n"
      "33 32 8:3 / /mnt/nfs rw - ext4 /dev/sdc1 rw\n");
  struct Case {
    std::string_view path;
    bool expected;
  };
  // The deepest mount holding the path decides, compared by whole components: `/mnt/share2` shares
  // only letters with `/mnt/share` and falls to the root mount, while `/mnt/share/usb/x` belongs
  // to the local disk mounted inside the share.
  const Case cases[] = {
      {"/home/x", false},        {"/mnt/share", true},  {"/mnt/share/a/b", true},
      {"/mnt/share2", false},    {"/mnt/share/usb/x", false},
      {"/mnt/nfs/x", false},  // a later local mount hides the network one
  };
  for (const Case& c : cases) EXPECT_EQ(lies_on_network_mount(c.path, table), c.expected) << c.path;
}

TEST(LocalPathRules, UncSharePathsStandForTheirMountedFolder) {
  test::TempDir temp;
  const std::string folder = temp.path().string();
  // Plays the lookup from a share path to its mounted folder. The escaped literal reads
  // `\\srv\mounted`; any other text, a plain local path included, gets nullopt.
  const auto mounted_at = [&](std::string_view path) -> std::optional<std::string> {
    if (path.starts_with("\\\\srv\\mounted")) return folder;
    return std::nullopt;
  };
  EXPECT_EQ(classify_navigation_target_or_share("\\\\srv\\mounted", mounted_at), NavigationTargetKind::Directory);
  // Not mounted yet: the sign-in mounts it.
  EXPECT_EQ(classify_navigation_target_or_share("\\\\srv\\other", mounted_at),
            NavigationTargetKind::AuthenticationRequired);
  // No share named: as any relative text.
  EXPECT_EQ(classify_navigation_target_or_share("\\\\srv", mounted_at), NavigationTargetKind::Invalid);
  // The lookup knows nothing of this path, yet it is not taken for an unmounted share: ordinary
  // absolute paths are classified directly.
  EXPECT_EQ(classify_navigation_target_or_share(folder, mounted_at), NavigationTargetKind::Directory);
}

}  // namespace
}  // namespace tx::fs
