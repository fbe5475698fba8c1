// The headless host run inside the test process over pipes: the sanitizers
// and any test seam of the process see everything the host does.
#pragma once

#include <memory>
#include <string>

#include "appcontext/permission_context.h"

namespace tx::test {

struct InProcessRun {
  int exit_code = -1;
  std::string output;
};

// Feeds `input` to a host (config folder in a fresh temporary folder) and
// collects what it writes until it ends. Null permissions are the
// application's own.
InProcessRun run_host_in_process(const std::string& input,
                                 std::shared_ptr<const appcontext::PermissionContext> permissions = nullptr);

}  // namespace tx::test
