#include "app/lifecycle/health_watchdog.h"

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "core/app.h"
#include "core/health_log.h"
#include "operations/operation_registry.h"
#include "operations/provider_operations.h"

namespace tx::app::lifecycle {
namespace {

using operations::OperationRegistry;
using operations::RendererRecoveryGuard;

using shell::kMainWindow;
constexpr int kRecoveryExitCode = 1;

// Linux keeps thread names to 15 bytes; the rest of the name is cut off.
constexpr std::size_t kThreadNameLimit = 15;

struct Decision {
  bool deferred = false;
  json::Value mutations;  // when deferred
  HeartbeatAction action = HeartbeatAction::None;
  std::optional<RendererRecoveryGuard> guard;
};

class WatchdogPass {
 public:
  WatchdogPass(core::App& app, const WatchdogEnvironment& environment, Clock::time_point now)
      : app_(app),
        environment_(environment),
        registry_(app.state<OperationRegistry>()),
        health_(app.state<AppHealthState>()),
        now_(now) {}

  // False once the process has been asked to exit.
  bool decide_and_act() {
    Decision decision = decide();
    if (decision.deferred) {
      if (registry_.check_interval_elapsed(kDeferralRecordInterval, now_)) {
        record("heartbeat_recovery_deferred_mutation",
               {{"health", snapshot()}, {"mutations", std::move(decision.mutations)}});
      }
      return true;
    }
    if (!decision.guard) return true;
    RendererRecoveryGuard& guard = *decision.guard;
    const bool exited = act(decision.action, guard);
    registry_.end_renderer_recovery(guard);
    return !exited;
  }

 private:
  // The absence of admitted operations and the start of a recovery are one
  // step under the admission lock, so no operation can begin in between.
  Decision decide() {
    return registry_.with_admission_lock([&](OperationRegistry::LockedAdmissions& locked) {
      Decision decision;
      if (locked.holds_back_renderer_recovery()) {
        decision.deferred = true;
        decision.mutations = locked.active_mutations(now_);
        return decision;
      }
      decision.action = evaluate_heartbeat(health_, kHeartbeatLimit, now_);
      if (decision.action != HeartbeatAction::None) {
        decision.guard.emplace(locked.begin_renderer_recovery());
      }
      return decision;
    });
  }

  // True when an exit was requested.
  bool act(HeartbeatAction action, RendererRecoveryGuard& guard) {
    switch (action) {
      case HeartbeatAction::None:
        return false;
      case HeartbeatAction::Probe: {
        record("heartbeat_lost_probe", snapshot());
        Result<void> probed =
            app_.shell().evaluate_script(kMainWindow, std::string(kHealthProbeScript));
        if (probed) return false;
        record("heartbeat_probe_failed_reload",
               {{"error", probed.error().text()}, {"health", snapshot()}});
        return reload(guard);
      }
      case HeartbeatAction::Reload:
        record("heartbeat_probe_unrecovered_reload", snapshot());
        return reload(guard);
      case HeartbeatAction::Exit:
        registry_.escalate_renderer_recovery(guard, /*exit=*/true);
        record("heartbeat_unrecovered_exit", snapshot());
        request_exit();
        return true;
    }
    return false;
  }

  bool reload(RendererRecoveryGuard& guard) {
    registry_.escalate_renderer_recovery(guard, /*exit=*/false);
    // The new page knows nothing of what the old one registered and left
    // for a command to take over; no command will.
    registry_.release_page_operations();
    operations::end_provider_operations_of_old_page(app_);
    Result<void> reloaded = app_.shell().reload(kMainWindow);
    if (reloaded) return false;
    registry_.escalate_renderer_recovery(guard, /*exit=*/true);
    record("heartbeat_reload_failed_exit",
           {{"error", reloaded.error().text()}, {"health", snapshot()}});
    request_exit();
    return true;
  }

  // The registry is marked exiting, so the exit passes the close protocol.
  void request_exit() {
    if (!app_.shell().exit(kRecoveryExitCode)) environment_.exit_now(kRecoveryExitCode);
  }

  json::Value snapshot() const { return snapshot_health_state(health_, now_); }
  void record(std::string_view kind, json::Value details) const {
    core::append_health_event(app_, kind, std::move(details));
  }

  core::App& app_;
  const WatchdogEnvironment& environment_;
  OperationRegistry& registry_;
  AppHealthState& health_;
  Clock::time_point now_;
};

bool main_window_on_screen(const std::optional<shell::WindowState>& state) {
  return state && state->visible && !state->minimized;
}

}  // namespace

WatchdogEnvironment real_watchdog_environment(core::App& app, const std::atomic<bool>& stop) {
  OperationRegistry& registry = app.state<OperationRegistry>();
  return {
      .now = [] { return Clock::now(); },
      .wait =
          [&registry, &stop] {
            registry.wait_for_admission_change(kWatchdogPassWait, &stop);
            return !stop.load();
          },
      .exit_now = [](int code) { std::_Exit(code); },
  };
}

void run_health_watchdog(core::App& app, const WatchdogEnvironment& environment) {
  AppHealthState& health = app.state<AppHealthState>();
  Clock::time_point previous_tick = environment.now();
  while (environment.wait()) {
    const std::optional<shell::WindowState> main = app.shell().window_state(kMainWindow);
    if (!main) continue;
    const Clock::time_point now = environment.now();
    if (now - previous_tick > kWatchdogResumeGap) {
      touch_renderer_heartbeat(health, now);
      core::append_health_event(app, "watchdog_resumed", json::Value::object());
    }
    previous_tick = now;
    // A hidden or minimised window is never probed, and its time off screen
    // never counts against the heartbeat.
    if (!main_window_on_screen(main)) {
      touch_renderer_heartbeat(health, now);
      continue;
    }
    if (!WatchdogPass(app, environment, now).decide_and_act()) return;
  }
}

HealthWatchdogThread::HealthWatchdogThread(core::App& app) : app_(app) {
  thread_ = std::thread([this] {
    const std::string name(kWatchdogThreadName.substr(0, kThreadNameLimit));
    pthread_setname_np(pthread_self(), name.c_str());
    run_health_watchdog(app_, real_watchdog_environment(app_, stop_));
  });
}

HealthWatchdogThread::~HealthWatchdogThread() {
  stop_.store(true);
  if (OperationRegistry* registry = app_.states().find<OperationRegistry>())
    registry->wake_waiters();
  if (thread_.joinable()) thread_.join();
}

Result<void> start_health_watchdog(core::App& app) {
  try {
    app.states().try_manage<HealthWatchdogThread>(app);
  } catch (const std::system_error& error) {
    // A thread the system refuses comes with the errno value (EAGAIN).
    return fail_errno(error.code().value());
  }
  return {};
}

}  // namespace tx::app::lifecycle
