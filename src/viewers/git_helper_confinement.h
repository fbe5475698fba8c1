// What the git inspection helper does to itself before libgit2 reads a
// byte of a repository: the repository, and every other file, can no
// longer be changed, and a runaway allocation or loop ends the helper
// alone.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tx::viewers {

// From here on, no system call of this process (or of a program it would
// start) creates, changes, renames or removes a file, changes its mode,
// owner, times or attributes, or starts another program: a seccomp filter
// answers them EPERM. Files open for writing already (the reply pipe) stay
// usable. Fails when the kernel refuses the filter.
Result<void> forbid_file_system_changes();

// At most `memory_budget` bytes of data beyond what the process holds now,
// `cpu_seconds` of processor time, no file growth and no core dump.
void limit_helper_resources(std::uint64_t memory_budget, std::uint32_t cpu_seconds);

}  // namespace tx::viewers
