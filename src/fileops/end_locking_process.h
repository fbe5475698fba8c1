// Ending a process that holds the item of an in-use prompt, at the user's
// request from that prompt. The prompt itself stays pending; the interface
// answers it afterwards (usually with a retry).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tx::core {
class Call;
}
namespace tx::operations {
class OperationRegistry;
}

namespace tx::fileops {

// Ends the process that `locker_token` names among the holders of the item
// of the operation's pending in-use prompt. The token must still be produced
// by a fresh lookup, the process may not be blocked, and the process behind a
// pidfd must still have the start time and image that were listed; then it is
// sent SIGKILL (no gentler signal first: the prompt promises that the
// process ends), waited for up to 5 s, and the item looked at once more.
// Success means only that the token is no longer listed. Failures carry the
// interface's texts; the process is signalled at most once, and only after
// every check passed.
Result<void> end_locking_process(const operations::OperationRegistry& registry,
                                 std::string_view op_id, std::string_view locker_token);

// `end_locking_process` {opId, lockerToken}: the body above in the dispatch
// call itself; null, or the body's text.
void handle_end_locking_process(core::Call& call);

}  // namespace tx::fileops
