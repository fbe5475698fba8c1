// How long the desktop-search routes wait for the outside tool. Waiting
// without a bound would let a hung tool freeze the synchronous command that
// detects it and every search that asks it; tests shorten these.
#pragma once

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace tx::fs {

struct EverythingLimits {
  // A version query of the command-line program; past it the probe has no answer.
  std::chrono::milliseconds version_probe{5000};
  // One search run of the command-line program.
  std::chrono::milliseconds cli_search{30000};
  // Silence of the pipe while a reply is awaited or a request is written.
  std::chrono::milliseconds pipe_silence{30000};
  // Pause before trying a busy pipe again.
  std::chrono::milliseconds pipe_busy_pause{40};
};

// "30 s", or "250 ms" for a limit that is no whole number of seconds.
inline std::string describe_time_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

}  // namespace tx::fs
