// The shares of one server that can be opened as folders, read straight from
// the server over SMB. Server names may be written bare (PC1), as UNC
// (\\PC1\), and behind any number of "NETWORK://" prefixes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/network_records.h"
#include "remote/smb_browse.h"

namespace tx::remote {

inline constexpr std::string_view kShareListingTimedOut = "Timed out while reading server shares";
inline constexpr std::chrono::milliseconds kShareListingWait{6'000};

// The server text without white space at either end, then without every
// leading "NETWORK://", every leading and every trailing backslash.
std::string normalize_server_name(std::string_view server);

// Lists one SMB location ("smb://SERVER"); list_smb_location in the program.
using SmbLister = std::function<Result<std::vector<SmbEntry>>(const std::string& url)>;

// The server's file shares as entries (\\SERVER\share, "share"), hidden ones
// (a name ending in "$") and every other kind of share left out, sorted by
// the lower-cased name. A blank server gives no entries without asking the
// network. A refusal fails with "NetShareEnum failed with code {errno}".
Result<std::vector<NetworkResource>> list_server_shares(std::string_view server,
                                                        const SmbLister& list);

// Starts `job` on a thread that may outlive the caller (the blocking pool).
using JobStarter = std::function<void(std::function<void()> job)>;

// list_server_shares on a thread `start` provides, waited for at most
// `wait`: later, or when the job is dropped unrun, it fails with
// kShareListingTimedOut and a result that still comes is discarded.
Result<std::vector<NetworkResource>> read_server_shares(std::string server,
                                                        std::chrono::milliseconds wait,
                                                        const JobStarter& start,
                                                        SmbLister list);

}  // namespace tx::remote
