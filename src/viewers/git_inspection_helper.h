// The git inspection helper's side: a process of its own that serves one
// git command and ends, so that whatever libgit2 does with a damaged
// repository (a crash, a loop, a runaway allocation) ends there.
#pragma once

#include <cstdio>

namespace tx::viewers {

// Confines the process (git_helper_confinement.h), reads one
// GitInspectionRequest from `in_fd` to its end, runs the command and writes
// one GitInspectionAnswer to `out`. The exit status: 0 once an answer is
// written, whatever it says.
int serve_git_inspection(int in_fd, std::FILE* out);

}  // namespace tx::viewers
