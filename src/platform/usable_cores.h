// How many cores this process may run on: its affinity, not the machine's
// count, so work pinned to a few cores starts no more threads than it has.
#pragma once

namespace tx::platform {

// At least 1.
unsigned usable_cores();

}  // namespace tx::platform
