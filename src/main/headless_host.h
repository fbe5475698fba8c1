// The headless host: the application core with the headless shell, driven by
// JSON lines. Each input line is one call
//   {"id": <number>, "cmd": <name>, "args": <object>, "window": <label, default "main">}
// and each output line one reply {"id":…,"ok":<value>} / {"id":…,"err":<text>}
// or one event {"event":…,"target":<label or null>,"payload":<value>}.
#pragma once

#include <cstddef>
#include <memory>

#include "core/app_options.h"

namespace tx::appcontext {
struct PermissionContext;
}

namespace tx::host {

// The longest call line the host takes (line feed not counted). The biggest
// call the interface sends is a remote_write_file of 67,108,864 bytes (64 MiB)
// whose "content" is a JSON array of byte values: up to four characters a
// byte ("255,"), 268,435,456 characters. One MiB more leaves room for the
// path and the rest of the call. A write_binary_file (50 MiB at most) fits
// well inside.
inline constexpr std::size_t kMaxLineBytes = 4 * std::size_t{67'108'864} + (std::size_t{1} << 20);

// Reading stops while this many calls wait for their replies, or while the
// lines of the waiting calls come to kMaxBytesInFlight; it goes on as replies
// go out. A call is always taken when nothing waits, so the biggest legal
// call never waits for itself. Calls that wait for a later call (a prompt, a
// pause) stay far below this count in any real session.
inline constexpr std::size_t kMaxCallsInFlight = 256;
inline constexpr std::size_t kMaxBytesInFlight = kMaxLineBytes;

struct HostOptions {
  core::AppOptions app;
  int input_fd = 0;
  int output_fd = 1;
  // The grants calls are checked against; the application's own when null.
  std::shared_ptr<const appcontext::PermissionContext> permissions;
};

// Serves calls until input ends and every reply is written (exit code 0), or
// until the application exits with a code of its own.
int run_headless_host(const HostOptions& options);

}  // namespace tx::host
