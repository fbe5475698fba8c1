// The health state's heartbeat bookkeeping and its two commands.
#include "app/lifecycle/app_health_state.h"

#include <gtest/gtest.h>

#include "app/lifecycle/lifecycle_fixture.h"

namespace tx::app::lifecycle::test {
namespace {

using namespace std::chrono_literals;

class HealthState : public LifecycleFixture {};

TEST_F(HealthState, SnapshotKeysAndValuesBeforeAnyHeartbeat) {
  // With no heartbeat yet, the age counts from start_. The recovery age is null rather than 0
  // because no step has been taken.
  EXPECT_EQ(snapshot_health_state(health_, start_ + 1500ms).dump(),
            R"({"closing":false,"heartbeatAgeMs":1500,"lastDiagnostics":null,"readySeen":false,)"
            R"("recoveryAgeMs":null,"recoveryStage":0})");
  // Even an hour of silence calls for nothing until a first heartbeat has been seen; an interface
  // still loading is not a lost one.
  EXPECT_EQ(evaluate_heartbeat(health_, kHeartbeatLimit, start_ + 1h), HeartbeatAction::None);
}

TEST_F(HealthState, HeartbeatCommandKeepsTheLastDiagnosticsText) {
  EXPECT_EQ(call("app_heartbeat", {{"diagnostics", "route=/panels"}}).body, "null");
  // A null or absent diagnostics is still a heartbeat, but leaves the earlier text in place.
  EXPECT_EQ(call("app_heartbeat", {{"diagnostics", nullptr}}).body, "null");
  EXPECT_EQ(call("app_heartbeat").body, "null");
  const json::Value snapshot = snapshot_health_state(health_);
  EXPECT_EQ(snapshot["lastDiagnostics"], "route=/panels");
  EXPECT_EQ(snapshot["readySeen"], true);

  const auto wrong = call("app_heartbeat", {{"diagnostics", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.body.find("diagnostics"), std::string::npos) << wrong.body;
}

TEST_F(HealthState, ReadyMarksTheInterfaceReadyAndShowsTheMainWindow) {
  // Starts from a hidden and minimised window, so both flags have to change for the checks below
  // to hold.
  shell().open_window("main", {.visible = false, .minimized = true});
  EXPECT_EQ(call("app_ready").body, "null");
  EXPECT_EQ(shell().window_state("main")->visible, true);
  EXPECT_EQ(shell().window_state("main")->minimized, false);
  EXPECT_EQ(snapshot_health_state(health_)["readySeen"], true);
}

TEST_F(HealthState, StepsNeedStrictlyMoreThanTheLimitSinceTheHeartbeatAndTheLastStep) {
  record_heartbeat(health_, std::nullopt, start_);
  // Exactly 30 s is not yet a loss, but 31 s is. The probe at 31 s then restarts the wait: 61 s is
  // only 30 s after it, and 62 s is the first time checked that allows the reload.
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 30s), HeartbeatAction::None);
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 31s), HeartbeatAction::Probe);
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 61s), HeartbeatAction::None);
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 62s), HeartbeatAction::Reload);
  const json::Value snapshot = snapshot_health_state(health_, start_ + 63s);
  EXPECT_EQ(snapshot["recoveryStage"], 2);
  // Counted from the last step, the reload at 62 s, and not from the heartbeat.
  EXPECT_EQ(snapshot["recoveryAgeMs"], 1000);

  // A touch returns to stage 0 without marking anything else.
  touch_renderer_heartbeat(health_, start_ + 63s);
  EXPECT_EQ(snapshot_health_state(health_, start_ + 63s)["recoveryStage"], 0);
  // Each step comes 31 s after the one before, counted from the touch at 63 s: 94, 125 and 156.
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 94s), HeartbeatAction::Probe);
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 125s), HeartbeatAction::Reload);
  EXPECT_EQ(evaluate_heartbeat(health_, 30s, start_ + 156s), HeartbeatAction::Exit);

  // Closing is final: touches change nothing, heartbeats keep it set.
  touch_renderer_heartbeat(health_, start_ + 200s);
  // 200 s less the touch at 63 s gives 137 s, so the touch made just above was ignored.
  EXPECT_EQ(snapshot_health_state(health_, start_ + 200s)["heartbeatAgeMs"], 137'000);
  record_heartbeat(health_, "after", start_ + 200s);
  EXPECT_EQ(snapshot_health_state(health_, start_ + 200s)["closing"], true);
}

}  // namespace
}  // namespace tx::app::lifecycle::test
