// The web share commands: quick_server_start, quick_server_status,
// quick_server_stop and quick_server_interfaces.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::share {

// Starts a share from "request"; answers its ShareSummary or the refusal's text.
core::Task<void> handle_quick_server_start(core::Call call);
// Answers the running shares' summaries in start order.
core::Task<void> handle_quick_server_status(core::Call call);
// Stops the share "id" (every share when absent or null); null once they ended.
core::Task<void> handle_quick_server_stop(core::Call call);
// Answers the connections a share can be bound to.
void handle_quick_server_interfaces(core::Call& call);

}  // namespace tx::share
