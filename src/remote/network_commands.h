// The network neighbourhood command: enumerate_network.
#pragma once

#include "core/call.h"
#include "core/runtime.h"

namespace tx::remote {

// Lists the network neighbourhood's root or a location below it; answers a
// (possibly empty) list, never an error of its own.
core::Task<void> handle_enumerate_network(core::Call call);

}  // namespace tx::remote
