/*
 * Connects the remote commands to the two kinds of session. Opening picks FTP or SFTP from the
 * record; the file operations pass one callable per kind to the table's with_session, which finds
 * the session, waits for its turn and runs the callable that fits. The callables capture by
 * reference, which holds because with_session runs them before it returns.
 */
#include "remote/remote_operations.h"

#include "remote/known_hosts.h"

namespace tx::remote {

Result<RemoteSession> open_remote_session(const RemoteConfig& config,
                                          const Result<std::filesystem::path>& config_dir,
                                          const RemoteLimits& limits) {
  if (TX_TRY(remote_protocol_of(config)) == RemoteProtocol::Ftp) {
    return RemoteSession(std::shared_ptr<FtpSession>(TX_TRY(FtpSession::connect(config, limits.ftp))));
  }
  // A missing config folder is passed on as the error it is: FTP never needs it, and
  // SftpSession::connect reports it when it comes to check the host key.
  Result<std::filesystem::path> known_hosts = config_dir;
  if (known_hosts) *known_hosts /= kKnownHostsFileName;
  // The unique pointer becomes a shared one so that the table and a running call can both hold the
  // session.
  return RemoteSession(std::shared_ptr<SftpSession>(TX_TRY(SftpSession::connect(config, known_hosts, limits.sftp))));
}

Result<std::vector<RemoteEntry>> list_remote(RemoteSessionTable& table, const std::string& id,
                                             const std::string& path) {
  return table.with_session<std::vector<RemoteEntry>>(
      id, [&](SftpSession& s) { return s.list(path); }, [&](FtpSession& s) { return s.list(path); });
}

Result<std::vector<std::uint8_t>> read_remote_file(RemoteSessionTable& table, const std::string& id,
                                                   const std::string& path) {
  return table.with_session<std::vector<std::uint8_t>>(
      id, [&](SftpSession& s) { return s.read_file(path); }, [&](FtpSession& s) { return s.read_file(path); });
}

Result<void> write_remote_file(RemoteSessionTable& table, const std::string& id, const std::string& path,
                               std::span<const std::uint8_t> content) {
  // The span is not copied here, so the caller's bytes must stay in place until this returns.
  return table.with_session<void>(
      id, [&](SftpSession& s) { return s.write_file(path, content); },
      [&](FtpSession& s) { return s.write_file(path, content); });
}

Result<void> delete_remote(RemoteSessionTable& table, const std::string& id, const std::string& path) {
  // Over SFTP a folder is removed with rmdir, so one that still has items in it is refused by the
  // server.
  return table.with_session<void>(
      id, [&](SftpSession& s) { return s.remove(path); }, [&](FtpSession& s) { return s.remove(path); });
}

Result<void> rename_remote(RemoteSessionTable& table, const std::string& id, const std::string& from,
                           const std::string& to) {
  return table.with_session<void>(
      id, [&](SftpSession& s) { return s.rename(from, to); }, [&](FtpSession& s) { return s.rename(from, to); });
}

Result<void> make_remote_folder(RemoteSessionTable& table, const std::string& id, const std::string& path) {
  return table.with_session<void>(
      id, [&](SftpSession& s) { return s.make_folder(path); }, [&](FtpSession& s) { return s.make_folder(path); });
}

}  // namespace tx::remote
