// Starting other programs without a shell: argv goes to the program as it
// is, so no argument can become a command. Standard input and error are
// /dev/null and the child inherits no descriptor of ours beyond 0-2.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace tx::platform {

// Starts `program` (a path, or a name looked up in PATH) with `args` in a
// session of its own and does not wait for it; its exit is collected in the
// background so it never lingers as a zombie. Fails with the system's code
// when the program cannot be started (not found, not executable).
Result<void> launch_detached(const std::string& program, std::span<const std::string> args);

struct CapturedRun {
  int exit_status = 0;  // 0xFF when the program ended by a signal
  std::string out;
};

// Runs `program` (a path) with `args`, waits for it, and collects what it
// writes to standard output.
Result<CapturedRun> run_and_capture(const std::string& program,
                                    std::span<const std::string> args);

}  // namespace tx::platform
