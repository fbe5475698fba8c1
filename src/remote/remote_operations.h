// The bodies of the remote commands, run on the blocking pool: opening a
// session, and the six file operations on an open one, each inside the
// session table's common frame (RemoteSessionTable::with_session).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "remote/remote_records.h"
#include "remote/remote_state.h"

namespace tx::remote {

// The connect steps of the protocol the record names (already checked by
// remote_protocol_of), with that kind's time limits. SFTP keeps its
// servers' keys in `config_dir`.
Result<RemoteSession> open_remote_session(const RemoteConfig& config,
                                          const Result<std::filesystem::path>& config_dir,
                                          const RemoteLimits& limits);

Result<std::vector<RemoteEntry>> list_remote(RemoteSessionTable& table, const std::string& id,
                                             const std::string& path);
Result<std::vector<std::uint8_t>> read_remote_file(RemoteSessionTable& table, const std::string& id,
                                                   const std::string& path);
Result<void> write_remote_file(RemoteSessionTable& table, const std::string& id, const std::string& path,
                               std::span<const std::uint8_t> content);
Result<void> delete_remote(RemoteSessionTable& table, const std::string& id, const std::string& path);
Result<void> rename_remote(RemoteSessionTable& table, const std::string& id, const std::string& from,
                           const std::string& to);
Result<void> make_remote_folder(RemoteSessionTable& table, const std::string& id, const std::string& path);

}  // namespace tx::remote
