// Which kinds of application hold the microphone right now: the interface
// switches profile while the user is in a call. Only categories leave this
// file, never process names, ids or paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "context/context_records.h"

namespace tx::context {

struct AudioEndpoint {
  std::uint32_t index = 0;
};

struct AudioSession {
  bool active = false;          // recording, not paused
  std::uint32_t process_id = 0;  // 0 when the session names no process
};

// The sound system as the probe sees it; a scripted fake stands in for tests.
class AudioSessionProbe {
 public:
  virtual ~AudioSessionProbe() = default;
  // Fails when the sound system cannot be reached at all.
  virtual Result<void> connect() = 0;
  // The capture endpoints (microphones, not the monitors of outputs).
  virtual Result<std::vector<AudioEndpoint>> endpoints() = 0;
  virtual Result<std::vector<AudioSession>> sessions(const AudioEndpoint& endpoint) = 0;
  // The file name of the process's program.
  virtual Result<std::string> image_name(std::uint32_t process_id) = 0;
};

// "browser", "slack" or "teams" for a program's file name, compared whole
// after folding A to Z.
std::optional<std::string_view> classify_call_application(std::string_view image_name);

// Fails with "Audio session inspection unavailable", "Audio capture endpoints
// unavailable" or "Too many audio endpoints"; anything that fails for one
// endpoint or session only makes the answer incomplete.
Result<CallActivity> collect_call_activity(AudioSessionProbe& probe);

// The program file name of a running process, from /proc.
Result<std::string> process_image_name(std::uint32_t process_id);

}  // namespace tx::context
