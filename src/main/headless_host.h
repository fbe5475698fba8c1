// The headless host: the application core with the headless shell, driven by
// JSON lines. Each input line is one call
//   {"id": <number>, "cmd": <name>, "args": <object>, "window": <label, default "main">}
// and each output line one reply {"id":…,"ok":<value>} / {"id":…,"err":<text>}
// or one event {"event":…,"target":<label or null>,"payload":<value>}.
#pragma once

#include "core/app.h"

namespace tx::host {

struct HostOptions {
  core::AppOptions app;
  int input_fd = 0;
  int output_fd = 1;
};

// Serves calls until input ends and every reply is written (exit code 0), or
// until the application exits with a code of its own.
int run_headless_host(const HostOptions& options);

}  // namespace tx::host
