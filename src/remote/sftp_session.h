// One SFTP server session: an SSH session over our own TCP connection,
// host key checked, authenticated by password, with its SFTP channel open.
// Every call carries its whole interface text in the error ("SFTP open
// failed: [SFTP(2)] no such file"). Not safe for two threads at once:
// callers hold lock() for the length of each call; abort() alone may come
// from any thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/remote_records.h"

namespace tx::remote {

// The largest file read or written whole.
inline constexpr std::uint64_t kWholeFileLimit = 268'435'456;

// How long the client waits, so that a silent or trickling server cannot
// hold a blocking-pool thread or a session for ever; tests shorten them.
struct SftpLimits {
  // For the TCP connection to each address.
  std::chrono::milliseconds connect{15'000};
  // For the handshake, the authentication and every later wait for a reply.
  std::chrono::milliseconds wait{30'000};
  // A read, write or listing that moves less than `min_rate` bytes a second
  // over `stall` fails.
  std::chrono::seconds stall{30};
  std::uint32_t min_rate = 1024;
  // The longest one call may take, whatever its rate.
  std::chrono::seconds overall{30 * 60};
};

class SftpSession {
 public:
  // The connect steps: TCP, session, handshake, host key (`known_hosts`;
  // its error fails the host-key step), password, SFTP channel.
  static Result<std::unique_ptr<SftpSession>> connect(const RemoteConfig& config,
                                                      const Result<std::filesystem::path>& known_hosts,
                                                      const SftpLimits& limits = {});
  // Releases the channel and the session without a disconnect request,
  // and without waiting for the server.
  ~SftpSession();

  std::timed_mutex& lock() { return lock_; }
  // How long one call may last, and so how long the next may wait for it.
  std::chrono::seconds longest_call() const;
  // Ends the call running now with a connection error (the socket is shut
  // down) and refuses every later one; the session is then only released.
  void abort();
  bool aborted() const;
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

  std::timed_mutex lock_;
  std::unique_ptr<Connection> connection_;
};

// The text of an SFTP status code ("no such file" for 2; "unknown error"
// for a code without one).
std::string_view sftp_status_text(unsigned long status);

}  // namespace tx::remote
