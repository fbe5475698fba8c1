// One SFTP server session: an SSH session over our own TCP connection,
// host key checked, authenticated by password, with its SFTP channel open.
// Every call carries its whole interface text in the error ("SFTP open
// failed: [SFTP(2)] no such file"). Not safe for two threads at once: the
// remote session table's lock keeps each session to one call at a time.
//
// Time limits: 15 s for the TCP connection to each address; 30 s for the
// handshake, the authentication and every later wait for the server (a
// stalled transfer included), so a silent server cannot hold a thread or
// the session table for ever.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/remote_records.h"

namespace tx::remote {

// The largest file read or written whole.
inline constexpr std::uint64_t kWholeFileLimit = 268'435'456;

class SftpSession {
 public:
  // The connect steps: TCP, session, handshake, host key (`known_hosts`;
  // its error fails the host-key step), password, SFTP channel.
  static Result<std::unique_ptr<SftpSession>> connect(
      const RemoteConfig& config, const Result<std::filesystem::path>& known_hosts);
  // Releases the channel and the session without a disconnect request.
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  Result<std::vector<RemoteEntry>> list(std::string_view path);
  Result<std::vector<std::uint8_t>> read_file(std::string_view path);
  // An existing regular file is replaced through a temporary sibling and a
  // rename, keeping its mode, so a failed upload leaves the old content;
  // a new file gets mode 0644.
  Result<void> write_file(std::string_view path, std::span<const std::uint8_t> content);
  // A folder (links followed) is removed with rmdir, anything else with
  // unlink; never recursive.
  Result<void> remove(std::string_view path);
  Result<void> rename(std::string_view from, std::string_view to);
  Result<void> make_folder(std::string_view path);

  struct Connection;

 private:
  explicit SftpSession(std::unique_ptr<Connection> connection);

  std::unique_ptr<Connection> connection_;
};

// The text of an SFTP status code ("no such file" for 2; "unknown error"
// for a code without one).
std::string_view sftp_status_text(unsigned long status);

}  // namespace tx::remote
