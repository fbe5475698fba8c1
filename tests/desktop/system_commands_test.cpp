// The system root and the user's standard folders as the page asks for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "desktop/system_commands.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::desktop {
namespace {

using test::EnvironmentOverride;

// A sync entry: the handler goes in the third slot and the async one stays null.
core::CommandEntry entry(std::string_view name, core::SyncHandler handler) {
  return {name, core::CommandKind::Sync, handler, nullptr};
}

TEST(SystemCommands, TheRootIsSlashAndFoldersNotSetAreLeftOut) {
  test::TempDir config;
  // Only two folders are set, so the reply lists two; the others are left out, not guessed.
  test::write_file(config.path() / "user-dirs.dirs",
                   "XDG_DESKTOP_DIR=\"$HOME/Desk\"\nXDG_MUSIC_DIR=\"/srv/music\"\n");
  const EnvironmentOverride config_home("XDG_CONFIG_HOME", config.path().string());
  // The $HOME in the file is replaced by this value, so the desktop path becomes
  // /home/someone/Desk, while /srv/music is taken as it stands.
  const EnvironmentOverride home("HOME", "/home/someone");

  test::AppFixture fixture;
  EXPECT_EQ(fixture.run_entry(entry("get_system_root", &handle_get_system_root)), "ok \"/\"");
  EXPECT_EQ(fixture.run_entry(entry("get_system_folders", &handle_get_system_folders)),
            "ok [{\"id\":\"desktop\",\"name\":\"Desktop\",\"path\":\"/home/someone/Desk\","
            "\"icon\":\"desktop\"},{\"id\":\"music\",\"name\":\"Music\",\"path\":\"/srv/music\","
            "\"icon\":\"music\"}]");

  ::unlink((config.path() / "user-dirs.dirs").c_str());
  // The same application now finds nothing: the file is read again for each request, and its
  // absence is an empty list, not an error.
  EXPECT_EQ(fixture.run_entry(entry("get_system_folders", &handle_get_system_folders)), "ok []");
}

}  // namespace
}  // namespace tx::desktop
