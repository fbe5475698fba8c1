// The open remote sessions of this run, by the id the interface gave them.
//
// One table lock guards the table and every session in it: a remote file
// operation holds it for its whole length, so at most one runs at a time
// across all sessions, and connecting or disconnecting waits for it. An FTP
// session's own lock is taken inside the table lock, never the other way.
// The table is shared by reference counting, so a handler can hand it to
// work on the blocking pool and stay free of it while it waits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "remote/ftp_session.h"
#include "remote/sftp_session.h"

namespace tx::remote {

using RemoteSession = std::variant<std::unique_ptr<SftpSession>, std::unique_ptr<FtpSession>>;

inline constexpr std::string_view kSessionNotFound = "Session not found";

class RemoteSessionTable {
 public:
  // Stores the session under `id`; one stored there before is released
  // (its connection closed) while the lock is still held.
  void store(const std::string& id, RemoteSession session);
  // Removes and releases the session under `id`, if there is one.
  void remove(const std::string& id);

  // Runs `sftp(SftpSession&)` or `ftp(FtpSession&)` on the session under
  // `id` with the table lock held throughout (and the FTP session's lock
  // for an FTP session); "Session not found" when there is none.
  template <class T, class OnSftp, class OnFtp>
  Result<T> with_session(const std::string& id, OnSftp&& sftp, OnFtp&& ftp) {
    std::lock_guard table_lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return fail_text(ErrorKind::NotFound, std::string(kSessionNotFound));
    if (auto* session = std::get_if<std::unique_ptr<FtpSession>>(&found->second)) {
      std::lock_guard session_lock((*session)->lock());
      return ftp(**session);
    }
    return sftp(*std::get<std::unique_ptr<SftpSession>>(found->second));
  }

  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RemoteSession, std::less<>> sessions_;
};

// The managed state: empty at start-up, the table lives until exit.
class RemoteState {
 public:
  RemoteState() : table_(std::make_shared<RemoteSessionTable>()) {}
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  const std::shared_ptr<RemoteSessionTable>& table() const { return table_; }

 private:
  std::shared_ptr<RemoteSessionTable> table_;
};

}  // namespace tx::remote
