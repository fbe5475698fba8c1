// Awaiting work that must run on the main thread, from a task on the
// runtime's workers, without holding a worker while it waits.
#pragma once

#include <functional>

#include "core/runtime.h"
#include "shell/shell.h"

namespace tx::core {

// Posts work to the main thread and resumes with its result: the shell's
// failure when it refuses the hand-over, "channel closed" when the posted
// work is dropped without running.
Task<Result<void>> run_on_main_thread(shell::Shell& shell, std::function<Result<void>()> work);

}  // namespace tx::core
