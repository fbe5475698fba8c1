// The headless host run inside the test process over pipes: the sanitizers
// and any test seam of the process see everything the host does.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "appcontext/permission_context.h"
#include "test_support/wait_deadline.h"

namespace tx::test {

struct InProcessRun {
  int exit_code = -1;
  std::string output;
};

// Feeds `input` to a host (config folder in a fresh temporary folder) and
// collects what it writes until it ends. Null permissions are the
// application's own. A host that has not ended by the deadline cannot be
// stopped from here: the test process reports what it waited for and aborts.
InProcessRun run_host_in_process(const std::string& input,
                                 std::shared_ptr<const appcontext::PermissionContext> permissions = nullptr,
                                 std::chrono::milliseconds deadline = wait_deadline());

}  // namespace tx::test
