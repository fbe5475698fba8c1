// The renderer watchdog on a fake clock: every pass is 5 s later than the one
// before, and nothing really sleeps.
#include "app/lifecycle/health_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/lifecycle/lifecycle_fixture.h"

namespace tx::app::lifecycle::test {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;

class Watchdog : public LifecycleFixture {
 protected:
  // Runs at most `passes` passes; before_pass(n) runs before pass n.
  void run(int passes, const std::function<void(int pass)>& before_pass = {}) {
    int pass = 0;
    const WatchdogEnvironment environment{
        .now = [this] { return now_; },
        .wait =
            [&] {
              if (pass == passes) return false;
              ++pass;
              now_ += kWatchdogPassWait;
              if (before_pass) before_pass(pass);
              return true;
            },
        .exit_now = [this](int code) { immediate_exits_.push_back(code); },
    };
    run_health_watchdog(app(), environment);
    passes_run_ = pass;
  }

  void heartbeat_now() { record_heartbeat(health_, std::nullopt, now_); }
  std::uint64_t age_ms(const HealthRecord& record) const {
    const json::Value& health =
        record.details.contains("health") ? record.details["health"] : record.details;
    return health["heartbeatAgeMs"].get<std::uint64_t>();
  }

  Clock::time_point now_ = start_;
  int passes_run_ = 0;
  std::vector<int> immediate_exits_;
};

const std::string kProbeAction = "script main " + std::string(kHealthProbeScript);

TEST_F(Watchdog, LostHeartbeatEscalatesProbeReloadExitAboutEveryThirtySeconds) {
  heartbeat_now();
  run(100);

  const auto records = health_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(health_events(), (Events{"heartbeat_lost_probe", "heartbeat_probe_unrecovered_reload",
                                     "heartbeat_unrecovered_exit"}));
  EXPECT_EQ(age_ms(records[0]), 35'000u);
  EXPECT_EQ(age_ms(records[1]), 70'000u);
  EXPECT_EQ(age_ms(records[2]), 105'000u);
  EXPECT_EQ(records[2].details["closing"], true);
  EXPECT_EQ(records[1].details["recoveryStage"], 2);
  EXPECT_EQ(passes_run_, 21);  // the thread ends with its exit request

  EXPECT_EQ(shell().recorded_actions(), (Events{kProbeAction, "reload main"}));
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_TRUE(immediate_exits_.empty());
  EXPECT_EQ(registry_.renderer_generation(), 2u);  // one per recovery that reloaded or exited
  EXPECT_TRUE(registry_.renderer_exit_pending());
  EXPECT_FALSE(registry_.renderer_recovery_active());
  EXPECT_EQ(registry_.admit("late", "copy").error(),
            operations::OperationAdmissionError::RendererRecoveryInProgress);

  // A heartbeat after the decision does not take the exit back.
  heartbeat_now();
  EXPECT_EQ(evaluate_heartbeat(health_, kHeartbeatLimit, now_ + 1h), HeartbeatAction::None);
  EXPECT_EQ(snapshot_health_state(health_, now_)["closing"], true);
}

TEST_F(Watchdog, HeartbeatBetweenStepsStartsOverWithAProbe) {
  heartbeat_now();
  run(18, [&](int pass) {
    if (pass == 10) heartbeat_now();  // answers the probe of pass 7
  });
  EXPECT_EQ(health_events(), (Events{"heartbeat_lost_probe", "heartbeat_lost_probe"}));
  EXPECT_EQ(shell().recorded_actions(), (Events{kProbeAction, kProbeAction}));
}

TEST_F(Watchdog, InterfaceThatNeverBecameReadyIsNeverProbed) {
  run(60);
  EXPECT_TRUE(health_records().empty());
  EXPECT_TRUE(shell().recorded_actions().empty());
}

TEST_F(Watchdog, HiddenOrMinimisedWindowIsNeverProbedAndItsTimeDoesNotCount) {
  heartbeat_now();
  shell().open_window("main", {.visible = true, .minimized = true});
  run(130, [&](int pass) {
    if (pass == 60) shell().open_window("main", {.visible = false});
    if (pass == 120) shell().open_window("main", {.visible = true});  // ten minutes later
  });
  const auto records = health_records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].event, "heartbeat_lost_probe");
  // Touched at the last hidden pass (595 s), probed at the first pass past 30 s.
  EXPECT_EQ(age_ms(records[0]), 35'000u);
  EXPECT_EQ(health_events().size(), 1u);
}

TEST_F(Watchdog, LongPauseCountsAsAResumeNotALoss) {
  heartbeat_now();
  run(3, [&](int pass) {
    if (pass == 2) now_ += 1h;  // the computer slept
  });
  EXPECT_EQ(health_events(), Events{"watchdog_resumed"});
  EXPECT_TRUE(health_records()[0].details.empty());
  EXPECT_TRUE(shell().recorded_actions().empty());
}

TEST_F(Watchdog, AdmittedOperationDefersRecoveryAndIsReportedEveryThirtySeconds) {
  heartbeat_now();
  auto copy = registry_.admit("op-copy-17", "Copy");
  ASSERT_TRUE(copy);
  run(21, [&](int pass) {
    if (pass == 21) copy->release();
  });

  const auto records = health_records();
  ASSERT_EQ(records.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].event, "heartbeat_recovery_deferred_mutation");
  }
  // Passes 1, 7, 13 and 19: the first pass, then at least 30 s apart.
  EXPECT_EQ(age_ms(records[0]), 5'000u);
  EXPECT_EQ(age_ms(records[1]), 35'000u);
  EXPECT_EQ(age_ms(records[3]), 95'000u);
  const json::Value& mutation = records[0].details["mutations"][0];
  EXPECT_EQ(mutation["kind"], "copy");
  EXPECT_EQ(mutation["opId"], operations::hash_text_sha256_hex("op-copy-17"));
  EXPECT_EQ(mutation["phase"], "executing");
  EXPECT_TRUE(mutation["durationMs"].is_number_unsigned());
  // Once the copy ends the lost heartbeat is handled normally.
  EXPECT_EQ(records[4].event, "heartbeat_lost_probe");
}

TEST_F(Watchdog, ProbeAndReloadThatCannotBeSubmittedEndTheProcess) {
  heartbeat_now();
  shell().fail_next("script", "no page");
  shell().fail_next("reload", "no web view");
  run(100);

  const auto records = health_records();
  EXPECT_EQ(health_events(), (Events{"heartbeat_lost_probe", "heartbeat_probe_failed_reload",
                                     "heartbeat_reload_failed_exit"}));
  EXPECT_EQ(records[1].details["error"], "no page");
  EXPECT_EQ(records[2].details["error"], "no web view");
  EXPECT_EQ(records[2].details["health"]["recoveryStage"], 1);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_EQ(passes_run_, 7);
}

TEST_F(Watchdog, ExitThatTheLoopCannotTakeEndsTheProcessAtOnce) {
  heartbeat_now();
  shell().terminate(0);  // the event loop is already gone
  shell().fail_next("script", "no page");
  shell().fail_next("reload", "no web view");
  run(100);
  EXPECT_EQ(immediate_exits_, std::vector<int>{1});
}

// The real thread waits up to 5 s per pass; dropping the application must
// stop it at once rather than leave it reading destroyed states.
TEST(WatchdogThread, StopsWhenTheApplicationGoes) {
  tx::test::TempDir config;
  auto fixture = std::make_unique<tx::test::AppFixture>(
      core::AppOptions{.config_dir = {.override_dir = config.path()}});
  fixture->app().states().manage<operations::OperationRegistry>();
  fixture->app().states().manage<AppHealthState>(Clock::now());
  ASSERT_TRUE(start_health_watchdog(fixture->app()).has_value());
  ASSERT_TRUE(start_health_watchdog(fixture->app()).has_value());  // once per process
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it wait

  const auto started = std::chrono::steady_clock::now();
  fixture.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

}  // namespace
}  // namespace tx::app::lifecycle::test
