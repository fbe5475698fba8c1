// A real OpenSSH server on 127.0.0.1 for the SFTP tests: a fresh host key
// and configuration in a temporary folder, a free port, password sign-in
// only (no PAM, no key files), `internal-sftp` as the subsystem.
//
// Password sign-in needs a real account whose password sshd checks in
// /etc/shadow, and only root can run an sshd that does that. The fixture
// therefore runs as root (as the tests do, locally and in CI) and creates a
// throw-away account "txsftp{pid}n{count}" with a random password and the served
// folder as its home; the account, the server (its whole process group)
// and the folder go on every path out, also when the test fails. Without
// root, or without sshd, the fixture fails with a text that says so.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "test_support/temp_dir.h"

namespace tx::test {

class SshdFixture {
 public:
  struct Options {
    // Files the server may write are cut off at this size (its write
    // then fails, as on a full disk); 0 for no limit.
    std::uint64_t file_size_limit = 0;
  };
  explicit SshdFixture(Options options);
  SshdFixture() : SshdFixture(Options{}) {}
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // The account's home: the folder SFTP paths are relative to.
  const std::filesystem::path& home() const { return home_; }
  // The server's log so far (LogLevel VERBOSE: each sign-in attempt).
  std::string log() const;

  // A file or folder in the home, owned by the account as an upload would be.
  void put_file(const std::string& relative, std::string_view content, mode_t mode = 0644) const;
  void put_folder(const std::string& relative) const;
  std::string file_content(const std::string& relative) const;

  // A host key that is not the server's, as a known_hosts key field pair
  // ("ssh-ed25519 AAAA...").
  std::string other_public_key() const;

 private:
  void own(const std::filesystem::path& path) const;
  void stop();

  TempDir dir_;
  std::filesystem::path home_;
  std::string user_;
  std::string password_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::uint16_t port_ = 0;
  pid_t server_ = -1;
  bool account_made_ = false;
};

}  // namespace tx::test
