// The private cache folder: where it goes, and what planted in its place is
// refused rather than followed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/private_temp.h"
#include "test_support/environment_override.h"
#include "test_support/result_text.h"
#include "test_support/temp_dir.h"

namespace tx::platform {
namespace private_cache_test {
namespace fs = std::filesystem;

// Returns the permission bits, including setuid, setgid and sticky. It uses lstat, so a link
// reports its own mode and not its target's. If the call fails, the zeroed struct gives 0, which
// matches no expected mode.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrivateCacheFolder, MadePrivateUnderTheCacheHome) {
  test::TempDir temp;
  // Neither "deep" nor "cache" exists yet, so the call has to create the missing parents as well
  // as its own two folders.
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", (temp.path() / "deep" / "cache").string());
  const auto folder = private_cache_subfolder("tarvex_decoded_images");
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(*folder, temp.path() / "deep" / "cache" / "tarvex" / "tarvex_decoded_images");
  EXPECT_EQ(mode_of(folder->parent_path()), 0700u);
  EXPECT_EQ(mode_of(*folder), 0700u);
  // A second call finds it as it is.
  EXPECT_EQ(private_cache_subfolder("tarvex_decoded_images").value(), *folder);
}

TEST(PrivateCacheFolder, LinksAndOpenFoldersAreRefused) {
  test::TempDir temp;
  test::EnvironmentOverride cache_home("XDG_CACHE_HOME", temp.path().string());
  fs::create_directories(temp.path() / "elsewhere");
  ::chmod((temp.path() / "elsewhere").c_str(), 0700);
  // The link's target is a real folder with mode 0700, so the refusal can only come from the link
  // itself.
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "tarvex");
  EXPECT_EQ(private_cache_folder().error().kind(), ErrorKind::Denied);

  fs::remove(temp.path() / "tarvex");
  // Now a real folder stands there, and only its 0755 mode, open to group and others, is left to
  // refuse.
  fs::create_directory(temp.path() / "tarvex");
  ::chmod((temp.path() / "tarvex").c_str(), 0755);
  EXPECT_EQ(private_cache_folder().error().kind(), ErrorKind::Denied);

  ::chmod((temp.path() / "tarvex").c_str(), 0700);
  // The parent is private again, so the linked subfolder is the only remaining cause, which shows
  // that each level is checked.
  fs::create_directory_symlink(temp.path() / "elsewhere", temp.path() / "tarvex" / "tarvex_thumbnail_cache");
  EXPECT_EQ(private_cache_subfolder("tarvex_thumbnail_cache").error().kind(), ErrorKind::Denied);
}

}  // namespace private_cache_test
}  // namespace tx::platform
