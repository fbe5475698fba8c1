// Commands of server shares: enumerate_server_shares, authenticate_network_share.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::remote {

// The file shares of `server`, sorted; waits at most 6 s for the server.
core::Task<void> handle_enumerate_server_shares(core::Call call);
// Signs in to the share of `path` through the desktop's dialog; main window only.
core::Task<void> handle_authenticate_network_share(core::Call call);

}  // namespace tx::remote
