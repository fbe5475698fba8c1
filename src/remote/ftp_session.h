// One FTP server session: a control connection, logged in when a password
// was given, switched to binary transfers, with its data-connection mode
// set. Every call carries its whole interface text in the error
// ("FTP retrieve failed: ..."). Not safe for two threads at once: callers
// hold lock() for the length of each call; abort() alone may come from any
// thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/remote_records.h"

namespace tx::remote {

// How long the client waits and how much it holds. A server that stops
// answering must not hold a blocking-pool thread, or the remote table lock
// every file operation holds, for ever; tests shorten the waits.
struct FtpLimits {
  // For the TCP connection to the server.
  std::chrono::seconds connect{15};
  // For each reply, and for the server to open an active data connection.
  std::chrono::seconds reply{30};
  // A transfer or listing that moves less than `min_rate` bytes a second
  // over this long fails: a server that trickles a line now and then would
  // otherwise hold the session for ever.
  std::chrono::seconds stall{30};
  std::uint32_t min_rate = 1024;
  // The longest one request may take, whatever its rate.
  std::chrono::seconds overall{30 * 60};
  // A whole file read or written is held in memory (and as JSON numbers).
  std::uint64_t file_bytes = std::uint64_t{256} * 1024 * 1024;
};

class FtpSession {
 public:
  // The connect steps: greeting, data-connection mode, login, TYPE I.
  static Result<std::unique_ptr<FtpSession>> connect(const RemoteConfig& config);
  static Result<std::unique_ptr<FtpSession>> connect(const RemoteConfig& config, const FtpLimits& limits);
  ~FtpSession();
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  std::timed_mutex& lock() { return lock_; }
  // How long one call may last, and so how long the next may wait for it.
  std::chrono::seconds longest_call() const;
  // Ends the call running now with a connection error (its sockets are shut
  // down) and refuses every later one; the session is then only released.
  void abort();
  bool aborted() const;

  Result<std::vector<RemoteEntry>> list(std::string_view path);
  Result<std::vector<std::uint8_t>> read_file(std::string_view path);
  Result<void> write_file(std::string_view path, std::span<const std::uint8_t> content);
  // DELE, then RMD when DELE is refused; never recursive.
  Result<void> remove(std::string_view path);
  Result<void> rename(std::string_view from, std::string_view to);
  Result<void> make_folder(std::string_view path);

  struct Connection;

 private:
  explicit FtpSession(std::unique_ptr<Connection> connection);

  std::timed_mutex lock_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace tx::remote
