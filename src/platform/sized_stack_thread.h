// Runs one piece of work on a thread of a chosen stack size and waits for it:
// the start-up builds its large generated tables there rather than on the
// main thread's stack.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"

namespace tx::platform {

// Runs `work` to completion on a new thread whose stack holds `stack_bytes`.
// Fails with the system's error when the thread cannot be created; an
// exception `work` throws is rethrown on the calling thread.
Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace tx::platform
