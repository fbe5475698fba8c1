// Which UNC paths name a share, and the smb:// address they stand for.
#include "platform/network_share_path.h"

#include <gtest/gtest.h>

namespace tx::platform {
namespace {

TEST(NetworkSharePath, UncPathsAndTheirAddresses) {
  struct Case {
    std::string path;
    std::optional<std::string> uri;
  };
  const Case cases[] = {
      {"\\\\PC1\\Music", "smb://PC1/Music"},
      {"\\\\PC1\\Music\\Sub dir\\", "smb://PC1/Music/Sub%20dir"},
      {"\\\\PC1\\Music/Sub/x.mp3", "smb://PC1/Music/Sub/x.mp3"},
      {"\\\\\\PC1\\\\Music", "smb://PC1/Music"},
      // A piece never adds a user, a port, a query or a level to the address.
      {"\\\\user@evil:445\\x", std::nullopt},
      {"\\\\srv\\a?b#c@d", "smb://srv/a%3Fb%23c%40d"},
      {"\\\\srv\\Müsik", "smb://srv/M%C3%BCsik"},
      {"\\\\PC1", std::nullopt},
      {"\\\\PC1\\", std::nullopt},
      {"\\\\?\\C:\\Data", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"\\\\PC1\\C:", std::nullopt},
      {"\\\\PC1\\..", std::nullopt},
      {"\\\\PC1\\share\\..\\other", std::nullopt},
      {"//PC1/Music", std::nullopt},
      {"/home/user", std::nullopt},
      {"C:\\Data", std::nullopt},
      {std::string("\\\\PC1\\Mu\0sic", 11), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(unc_share_uri(c.path), c.uri) << c.path;
}

TEST(NetworkSharePath, AShareNobodyMountedHasNoLocalFolder) {
  EXPECT_EQ(mounted_network_share_path("\\\\tx-no-such-server.invalid\\share\\x"), std::nullopt);
  EXPECT_EQ(mounted_network_share_path("/tmp"), std::nullopt);
}

}  // namespace
}  // namespace tx::platform
