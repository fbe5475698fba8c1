// The renderer watchdog: a thread of its own that compares the interface's
// heartbeat with fixed limits and, while the main window is on screen and no
// operation runs, probes the page, then reloads it, then ends the process.
// Every step leaves a health record.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"

#include "app/lifecycle/app_health_state.h"

namespace tx::core {
class App;
}

namespace tx::app::lifecycle {

inline constexpr std::string_view kWatchdogThreadName = "tx-app-health-watchdog";

inline constexpr Clock::duration kWatchdogPassWait = std::chrono::seconds(5);
inline constexpr Clock::duration kWatchdogResumeGap = std::chrono::seconds(30);
inline constexpr Clock::duration kDeferralRecordInterval = std::chrono::seconds(30);

// Only the mounted interface listens for "tx:health-probe" and answers with
// a heartbeat.
inline constexpr std::string_view kHealthProbeScript =
    "\n"
    "    // Only the mounted application may acknowledge this probe.\n"
    "    // A working script engine or IPC bridge on an empty or error document is not renderer "
    "recovery.\n"
    "    window.dispatchEvent(new Event(\"tx:health-probe\"));\n";

// Time and waiting as the watchdog sees them, so tests run it on a fake clock.
struct WatchdogEnvironment {
  std::function<Clock::time_point()> now;
  // Waits for the next pass; false ends the watchdog.
  std::function<bool()> wait;
  // Ends the process at once when the event loop can no longer take an exit.
  std::function<void(int code)> exit_now;
};

// Waits on the registry's change signal for at most 5 s per pass; ends the
// watchdog once *stop is set.
WatchdogEnvironment real_watchdog_environment(core::App& app, const std::atomic<bool>& stop);

// The thread's body: loops over passes until it has requested an exit (or
// the environment's wait says stop).
void run_health_watchdog(core::App& app, const WatchdogEnvironment& environment);

// The thread "tx-app-health-watchdog", kept as a managed state: it lives until
// the process ends, and since the states go in reverse order it is stopped
// and joined before the registry and health state it reads.
class HealthWatchdogThread {
 public:
  explicit HealthWatchdogThread(core::App& app);
  ~HealthWatchdogThread();
  HealthWatchdogThread(const HealthWatchdogThread&) = delete;
  HealthWatchdogThread& operator=(const HealthWatchdogThread&) = delete;

 private:
  core::App& app_;
  std::atomic<bool> stop_{false};
  // Not the runtime: the watchdog must go on when the runtime's threads are
  // stuck or starved, which is one of the failures it exists to notice.
  std::thread thread_;
};

// Starts the watchdog on the real clock (once per process).
Result<void> start_health_watchdog(core::App& app);

}  // namespace tx::app::lifecycle
