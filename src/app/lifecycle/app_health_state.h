// How alive the main window's interface is: when it last reported, whether it
// ever became ready, and how far the renderer watchdog has escalated since.
// One short lock guards all fields; it is never held while anything else is
// done. A std::mutex is released by a thread that throws while holding it, so
// the design's "lock left unusable" paths cannot occur and have no code.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/call.h"
#include "json/value.h"
#include "operations/operation_registry.h"

namespace tx::core {
class App;
}

namespace tx::app::lifecycle {

using Clock = operations::Clock;

// The strict age beyond which a heartbeat counts as lost, and the least gap
// between two escalation steps.
inline constexpr Clock::duration kHeartbeatLimit = std::chrono::seconds(30);

enum class HeartbeatAction : std::uint8_t { None, Probe, Reload, Exit };

class AppHealthState {
 public:
  explicit AppHealthState(Clock::time_point now = Clock::now()) : last_heartbeat_(now) {}

 private:
  friend void record_heartbeat(AppHealthState&, std::optional<std::string>, Clock::time_point);
  friend void touch_renderer_heartbeat(AppHealthState&, Clock::time_point);
  friend HeartbeatAction evaluate_heartbeat(AppHealthState&, Clock::duration, Clock::time_point);
  friend json::Value snapshot_health_state(const AppHealthState&, Clock::time_point);
  friend bool interface_unresponsive(const AppHealthState&, bool, Clock::time_point);

  mutable std::mutex mutex_;
  Clock::time_point last_heartbeat_;
  std::optional<std::string> last_diagnostics_;
  std::optional<Clock::time_point> last_recovery_action_;
  bool ready_seen_ = false;
  bool closing_ = false;  // the watchdog decided to end the process; final
  std::uint8_t recovery_stage_ = 0;
};

// A heartbeat from the interface: back to stage 0 and marked ready. Absent
// diagnostics keep the previous text.
void record_heartbeat(AppHealthState& state, std::optional<std::string> diagnostics,
                      Clock::time_point now = Clock::now());

// Restarts the heartbeat clock (a hidden window, a restore, a resume) without
// marking the interface ready; nothing changes once closing is set.
void touch_renderer_heartbeat(AppHealthState& state, Clock::time_point now = Clock::now());

// The next escalation step, if the heartbeat is older than limit and the last
// step too: probe, then reload, then exit (which sets closing).
HeartbeatAction evaluate_heartbeat(AppHealthState& state, Clock::duration limit,
                                   Clock::time_point now = Clock::now());

// {closing, heartbeatAgeMs, lastDiagnostics, readySeen, recoveryAgeMs, recoveryStage}
json::Value snapshot_health_state(const AppHealthState& state,
                                  Clock::time_point now = Clock::now());

// The interface cannot answer a close: it never became ready, or its window
// is on screen (visible, not minimised) and its heartbeat is older than the
// limit. Off screen the watchdog keeps the heartbeat fresh.
bool interface_unresponsive(const AppHealthState& state, bool on_screen,
                            Clock::time_point now = Clock::now());

// `app_ready`: a heartbeat, then the main window is shown (a failure to show
// is ignored).
void show_main_window(core::App& app, AppHealthState& state);

void handle_app_heartbeat(core::Call& call);
void handle_app_ready(core::Call& call);

}  // namespace tx::app::lifecycle
