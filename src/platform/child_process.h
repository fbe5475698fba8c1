// Starting other programs without a shell: argv goes to the program as it
// is, so no argument can become a command. Standard input is /dev/null and
// the child inherits no descriptor of ours beyond 0-2.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::platform {

// Starts `program` (a path, or a name looked up in PATH) with `args` in a
// session of its own and does not wait for it; its exit is collected in the
// background so it never lingers as a zombie. With `working_folder` it runs
// there (a relative program path is then taken from it). Fails with the
// system's code when the program cannot be started (not found, not
// executable, no such folder).
Result<void> launch_detached(const std::string& program, std::span<const std::string> args,
                             const std::string& working_folder = {});

struct CapturedRun {
  int exit_status = 0;  // 0xFF when the program ended by a signal
  std::optional<int> signal;  // the signal that ended it, if one did
  bool timed_out = false;     // the time limit passed and the program was killed
  bool output_limit_reached = false;  // it wrote more than the limit and was killed
  std::string out;
  std::string err;
};

struct CaptureLimits {
  // How long the program may run; at the limit its whole process group is
  // killed, so helpers it started cannot keep the pipes open either.
  std::optional<std::chrono::milliseconds> time_limit;
  // How many bytes the program may write to standard output and error
  // together; past it the group is killed and the run is marked, so a
  // runaway writer cannot take our memory.
  std::optional<std::size_t> output_limit;
};

// Runs `program` (a path, or a name looked up in PATH) with `args` in a
// process group of its own, waits for it, and collects what it writes to
// standard output and standard error. Both are read as they come, so a
// program that fills one while we wait on the other cannot stall. A program
// stopped at the time limit is a run with `timed_out` set, not a failure;
// the call fails only when the program cannot be started.
Result<CapturedRun> run_and_capture(const std::string& program, std::span<const std::string> args,
                                    const CaptureLimits& limits = {});

// The same with `input` as the program's standard input: a sealed in-memory
// file it reads at its own pace, so a program that never reads cannot block
// us and one that exits early cannot raise SIGPIPE here.
Result<CapturedRun> run_and_capture(const std::string& program, std::span<const std::string> args,
                                    const CaptureLimits& limits, std::string_view input);

// The descriptor number under which run_and_capture_passing hands its file on.
inline constexpr int kPassedDescriptor = 3;

// The same with standard input empty and `passed`, a descriptor of ours,
// open in the program as kPassedDescriptor (the only one beyond 0-2): a file
// the caller opened and checked reaches the program without its path being
// looked up again, so it cannot be swapped in between.
Result<CapturedRun> run_and_capture_passing(const std::string& program, std::span<const std::string> args,
                                            const CaptureLimits& limits, int passed);

}  // namespace tx::platform
