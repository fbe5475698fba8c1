// smbd serving shares from a temporary folder on 127.0.0.1 (inside a test's
// network namespace), and the SMB client's settings for the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx::test {

class SmbServer {
 public:
  struct Share {
    std::string name;
    bool printer = false;
  };

  // Starts smbd (guests welcome, no NetBIOS) and waits until it takes
  // connections; throws when it is missing or does not come up in time.
  SmbServer(std::uint16_t port, const std::vector<Share>& shares);
  ~SmbServer();
  SmbServer(const SmbServer&) = delete;
  SmbServer& operator=(const SmbServer&) = delete;

  // Ends smbd and waits for it (killed when it does not end in time).
  void stop();
  // What smbd wrote, for a failure's message.
  std::string log() const;

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Gives the process a home whose ~/.smb/smb.conf keeps the SMB client's
// caches (a refused server is remembered for a while) in a fresh folder,
// for as long as the object lives. The client reads its settings once per
// process: set this before the first listing.
class SmbClientHome {
 public:
  SmbClientHome();

 private:
  TempDir dir_;
  EnvironmentOverride home_;
};

}  // namespace tx::test
