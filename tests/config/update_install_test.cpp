/*
 * Installs packages over files in a scratch folder and checks both the result and what is left on
 * disk, for a target behind a link, a folder and a missing file.
 */
#include "config/update_install.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"
#include "update_signing.h"

namespace tx::config {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The installation is reached through a link, as the running executable is:
// the real file is replaced, the link stays, the mode is kept.
TEST(UpdateInstall, ReplacesTheFileBehindALinkAndKeepsItsMode) {
  test::TempDir folder;
  const auto real = folder.path() / "opt" / "tarvex";
  fs::create_directories(real.parent_path());
  std::ofstream(real, std::ios::binary) << "old";
  // A mode that a newly created file would not normally get, so keeping it can be told apart from
  // a default.
  fs::permissions(real, fs::perms(0750));
  const auto link = folder.path() / "tarvex-link";
  fs::create_symlink(real, link);

  const auto installed = install_update_package(test::bytes_of("new build"), link);
  // The error text is read only when the expectation fails, since GoogleTest evaluates the
  // streamed message only then.
  EXPECT_TRUE(installed) << installed.error().text();
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), "new build");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0750));
  // The executable is the sole entry, so no temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), {}), 1);
}

TEST(UpdateInstall, RefusesWhatIsNotAnInstalledFile) {
  test::TempDir folder;
  EXPECT_EQ(install_update_package(test::bytes_of("x"), folder.path()).error().text(),
            "The update could not be installed: " + folder.path().string() + " is not a file.");
  EXPECT_EQ(install_update_package(test::bytes_of("x"), folder.path() / "missing").error().text(),
            "The update could not be installed: No such file or directory (os error 2)");
  // A refused install must not leave a partly written file behind.
  EXPECT_TRUE(fs::is_empty(folder.path()));
}

}  // namespace
}  // namespace tx::config
