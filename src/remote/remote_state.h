// The open remote sessions of this run, by the id the interface gave them.
//
// The table lock guards only the table: it is held while a session is
// looked up, stored or removed, never while a session talks to its server,
// so one slow server cannot hold the calls on every other session. Each
// session keeps its calls one at a time with a lock of its own (libssh2 and
// the FTP client are not safe from two threads); a call waits for its turn
// at most as long as one call may last. Removing a session (disconnect, or a
// new connect under the same id) aborts the work it is doing at once.
// The table is shared by reference counting, so a handler can hand it to
// work on the blocking pool and stay free of it while it waits.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "remote/ftp_session.h"
#include "remote/sftp_session.h"

namespace tx::remote {

using RemoteSession = std::variant<std::shared_ptr<SftpSession>, std::shared_ptr<FtpSession>>;

inline constexpr std::string_view kSessionNotFound = "Session not found";

// How long one remote call may last and how slowly it may move, by kind.
// Tests shorten them.
struct RemoteLimits {
  FtpLimits ftp;
  SftpLimits sftp;
};

class RemoteSessionTable {
 public:
  // Stores the session under `id`; one stored there before is aborted and
  // released (its connection closed) once the lock is let go.
  void store(const std::string& id, RemoteSession session);
  // Removes the session under `id`, if there is one, and aborts its work:
  // a call it is running ends with a connection error, calls waiting for
  // their turn with "Session not found".
  void remove(const std::string& id);

  // Runs `sftp(SftpSession&)` or `ftp(FtpSession&)` on the session under
  // `id` in that session's turn; "Session not found" when there is none or
  // it is removed before its turn comes.
  template <class T, class OnSftp, class OnFtp>
  Result<T> with_session(const std::string& id, OnSftp&& sftp, OnFtp&& ftp) {
    auto session = find(id);
    if (!session) return fail_text(ErrorKind::NotFound, std::string(kSessionNotFound));
    if (auto* s = std::get_if<std::shared_ptr<FtpSession>>(&*session)) return in_turn<T>(**s, ftp);
    return in_turn<T>(*std::get<std::shared_ptr<SftpSession>>(*session), sftp);
  }

  bool contains(const std::string& id) const;

 private:
  std::optional<RemoteSession> find(const std::string& id) const;

  template <class T, class Session, class Work>
  static Result<T> in_turn(Session& session, Work& work) {
    std::unique_lock turn(session.lock(), std::defer_lock);
    if (!turn.try_lock_for(session.longest_call())) {
      return fail_text(ErrorKind::Busy, "Session busy: its previous operation has not ended");
    }
    if (session.aborted()) return fail_text(ErrorKind::NotFound, std::string(kSessionNotFound));
    return work(session);
  }

  mutable std::mutex mutex_;
  std::map<std::string, RemoteSession, std::less<>> sessions_;
};

// The managed state: empty at start-up, the table lives until exit.
class RemoteState {
 public:
  explicit RemoteState(RemoteLimits limits = {})
      : table_(std::make_shared<RemoteSessionTable>()), limits_(limits) {}
  RemoteState(const RemoteState&) = delete;
  RemoteState& operator=(const RemoteState&) = delete;

  const std::shared_ptr<RemoteSessionTable>& table() const { return table_; }
  const RemoteLimits& limits() const { return limits_; }

 private:
  std::shared_ptr<RemoteSessionTable> table_;
  RemoteLimits limits_;
};

}  // namespace tx::remote
