/*
 * Turns heartbeats and elapsed time into the watchdog's next step. Heartbeats reset the
 * escalation, evaluate_heartbeat moves it on by at most one step per call, and the snapshot and
 * the responsiveness test only read. These functions lock the state's mutex themselves, so none
 * may be called with it already held.
 */
#include "app/lifecycle/app_health_state.h"

#include "core/app.h"

namespace tx::app::lifecycle {
namespace {

using shell::kMainWindow;

// A caller's time is taken before the lock, so another thread may record a later heartbeat first.
// Such a negative age becomes 0 instead of wrapping to a huge unsigned number; 1.9 ms is cut to 1.
std::uint64_t whole_ms(Clock::duration elapsed) {
  if (elapsed < Clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

void record_heartbeat(AppHealthState& state, std::optional<std::string> diagnostics,
                      Clock::time_point now) {
  std::lock_guard lock(state.mutex_);
  state.last_heartbeat_ = now;
  state.ready_seen_ = true;
  state.recovery_stage_ = 0;
  state.last_recovery_action_.reset();
  if (diagnostics) state.last_diagnostics_ = std::move(diagnostics);
}

void touch_renderer_heartbeat(AppHealthState& state, Clock::time_point now) {
  std::lock_guard lock(state.mutex_);
  if (state.closing_) return;
  state.last_heartbeat_ = now;
  state.recovery_stage_ = 0;
  state.last_recovery_action_.reset();
}

HeartbeatAction evaluate_heartbeat(AppHealthState& state, Clock::duration limit,
                                   Clock::time_point now) {
  std::lock_guard lock(state.mutex_);
  if (state.closing_ || !state.ready_seen_) return HeartbeatAction::None;
  if (now - state.last_heartbeat_ <= limit) return HeartbeatAction::None;
  // Spaces the steps out. With a 30 s limit and the last heartbeat at 0 s, a check at 31 s probes,
  // one at 61 s does nothing because the gap is exactly 30 s, and one at 62 s reloads.
  if (state.last_recovery_action_ && now - *state.last_recovery_action_ <= limit) {
    return HeartbeatAction::None;
  }
  switch (state.recovery_stage_) {
    case 0:
      state.recovery_stage_ = 1;
      state.last_recovery_action_ = now;
      return HeartbeatAction::Probe;
    case 1:
      state.recovery_stage_ = 2;
      state.last_recovery_action_ = now;
      return HeartbeatAction::Reload;
    default:
      // Nothing here clears this flag again, not even a heartbeat, so Exit is returned only once.
      state.closing_ = true;
      return HeartbeatAction::Exit;
  }
}

json::Value snapshot_health_state(const AppHealthState& state, Clock::time_point now) {
  std::lock_guard lock(state.mutex_);
  return {
      {"closing", state.closing_},
      {"heartbeatAgeMs", whole_ms(now - state.last_heartbeat_)},
      {"lastDiagnostics",
       state.last_diagnostics_ ? json::Value(*state.last_diagnostics_) : json::Value(nullptr)},
      {"readySeen", state.ready_seen_},
      {"recoveryAgeMs", state.last_recovery_action_
                            ? json::Value(whole_ms(now - *state.last_recovery_action_))
                            : json::Value(nullptr)},
      {"recoveryStage", state.recovery_stage_},
  };
}

bool interface_unresponsive(const AppHealthState& state, bool on_screen, Clock::time_point now) {
  std::lock_guard lock(state.mutex_);
  // Before the first ready report the window's visibility does not matter. Afterwards a heartbeat
  // aged exactly the limit still counts as alive.
  return !state.ready_seen_ || (on_screen && now - state.last_heartbeat_ > kHeartbeatLimit);
}

void show_main_window(core::App& app, AppHealthState& state) {
  // Recorded first, so the interface counts as ready even when there is no main window to show.
  record_heartbeat(state, std::nullopt);
  shell::Shell& shell = app.shell();
  if (shell.has_window(kMainWindow)) shell.show_window(kMainWindow);
}

void handle_app_heartbeat(core::Call& call) {
  auto diagnostics = call.optional_arg<std::string>("diagnostics");
  record_heartbeat(call.state<AppHealthState>(), std::move(diagnostics));
  call.reply_null();
}

void handle_app_ready(core::Call& call) {
  show_main_window(call.app(), call.state<AppHealthState>());
  call.reply_null();
}

}  // namespace tx::app::lifecycle
