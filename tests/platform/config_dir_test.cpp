/*
 * Checks how the configuration folder is chosen: an explicit override first, then a folder beside
 * the executable when the portable marker is there, then XDG_CONFIG_HOME, and last .config under
 * HOME. The fixture points the environment at a temporary folder, and each test changes one
 * condition and resolves again. The environment belongs to the whole process, so the fixture saves
 * both variables and puts them back.
 */
#include "platform/config_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "test_support/temp_dir.h"

namespace tx::platform {
namespace {
namespace fs = std::filesystem;

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_xdg_ = getenv_or_null("XDG_CONFIG_HOME");
    saved_home_ = getenv_or_null("HOME");
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "xdg").c_str(), 1);
    // Only the executable's folder is made, so markers can be placed in it. The "xdg" folder stays
    // absent, which lets a test see whether resolving creates it.
    fs::create_directories(temp_.path() / "app" / "bin");
  }
  void TearDown() override {
    restore("XDG_CONFIG_HOME", saved_xdg_);
    restore("HOME", saved_home_);
  }
  // Copies the text, because the pointer from getenv may no longer hold after a later setenv. No
  // value means unset, which restore keeps apart from empty.
  static std::optional<std::string> getenv_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Only the path matters: no test creates this file, and its parent is where the marker is looked
  // for.
  fs::path executable() const { return temp_.path() / "app" / "bin" / "tarvex"; }
  fs::path resolve() const {
    auto dir = resolve_app_config_dir({.executable_path = executable()});
    EXPECT_TRUE(dir.has_value());
    return dir.value_or(fs::path());
  }

  test::TempDir temp_;
  std::optional<std::string> saved_xdg_, saved_home_;
};

TEST_F(ConfigDirTest, UsesTheUserConfigFolderWithoutCreatingIt) {
  EXPECT_EQ(resolve(), temp_.path() / "xdg" / "tarvex");
  EXPECT_FALSE(fs::exists(temp_.path() / "xdg"));
}

TEST_F(ConfigDirTest, FallsBackToHomeWhenTheVariableIsUnsetOrRelative) {
  ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
  // The null pointer stands for an unset variable, and the cast gives the list one element type. A
  // relative path and an empty string must lead to HOME just as unset does.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
    if (xdg) {
      ::setenv("XDG_CONFIG_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(resolve(), temp_.path() / "home" / ".config" / "tarvex");
  }
}

TEST_F(ConfigDirTest, PortableMarkerFileOrFolderSwitchesToConfigBesideTheExecutable) {
  const fs::path marker = temp_.path() / "app" / "bin" / "Tarvex.portable";
  std::ofstream(marker).close();
  EXPECT_EQ(resolve(), temp_.path() / "app" / "bin" / "config");
  EXPECT_FALSE(fs::exists(temp_.path() / "app" / "bin" / "config"));

  fs::remove(marker);
  EXPECT_EQ(resolve(), temp_.path() / "xdg" / "tarvex");  // decided afresh on every call

  fs::create_directory(marker);
  EXPECT_EQ(resolve(), temp_.path() / "app" / "bin" / "config");
}

TEST_F(ConfigDirTest, MarkerThatIsADanglingLinkCountsAsAbsent) {
  // The link itself is there but its target is not, so a check that follows links finds nothing
  // and the default folder stays.
  fs::create_symlink(temp_.path() / "nowhere", temp_.path() / "app" / "bin" / "Tarvex.portable");
  EXPECT_EQ(resolve(), temp_.path() / "xdg" / "tarvex");
}

TEST_F(ConfigDirTest, NoExecutableParentMeansTheDefaultFolder) {
  EXPECT_EQ(detect_portable_mode("/default", std::nullopt), fs::path("/default"));
  // A bare file name has an empty parent, so there is no folder in which to look for the marker.
  EXPECT_EQ(detect_portable_mode("/default", fs::path("tarvex")), fs::path("/default"));
}

TEST_F(ConfigDirTest, OverrideWinsOverEverything) {
  // The marker alone would lead to bin/config; with it in place, the test shows that the override
  // is preferred.
  std::ofstream(temp_.path() / "app" / "bin" / "Tarvex.portable").close();
  auto dir = resolve_app_config_dir({.override_dir = temp_.path() / "custom",
                                     .executable_path = executable()});
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, temp_.path() / "custom");
}

}  // namespace
}  // namespace tx::platform
