// Admission, its guard, the renderer recovery marks and the change signal.
#include <thread>

#include "operations/operations_fixture.h"

namespace tx::operations::test {
namespace {

// Checks how the registry lets operations in: admit hands back either a guard or a refusal, and
// the entry for a key lives until its last guard goes. The number of admitted keys going from none
// to some and back drives the state version, the deferral interval and the change wait, so several
// tests watch that edge. Recovery guards follow the same pattern of release on drop, but an exit
// decision outlives them. Fixture tests set up state in registry_ and move clock_ by hand; the
// last test leaves the registry aside and checks the lock ranks.
class Admission : public ::testing::Test, public OperationsWorld {};

// Cases with two causes at once show the precedence: a committed close or ended session wins over
// an update, which wins over a recovery. A close that is still Closing refuses nothing by itself.
TEST_F(Admission, RefusalsComeInTheirFixedOrder) {
  struct Case {
    const char* what;
    AppCloseState close;
    bool update, recovery, exit_pending;
    std::optional<OperationAdmissionError> refusal;
  };
  using enum AppCloseState;
  const Case cases[] = {
      {"open", Open, false, false, false, std::nullopt},
      {"a close being negotiated admits", Closing, false, false, false, std::nullopt},
      {"committed beats update and recovery", CloseCommitted, true, true, false,
       OperationAdmissionError::AppClosing},
      {"session ended beats an update", SessionEnded, true, false, false,
       OperationAdmissionError::AppClosing},
      {"update beats recovery", Open, true, true, false, OperationAdmissionError::UpdateInstalling},
      {"recovery", Closing, false, true, false, OperationAdmissionError::RendererRecovery},
      {"an exit decided by a recovery that ended", Open, false, false, true,
       OperationAdmissionError::RendererRecovery},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OperationRegistry registry;
    // The update has to start before the other marks are set, because begin_update_install is
    // refused once a recovery is active or the close state has left Open.
    if (c.update) {
      ASSERT_TRUE(registry.begin_update_install());
    }
    if (c.exit_pending) {
      auto guard = registry.with_admission_lock(
          [](OperationRegistry::LockedAdmissions& locked) { return locked.begin_renderer_recovery(); });
      // The guard drops at the end of this block and ends the recovery, but the exit decision
      // stays. The case therefore reaches admit with no recovery active and still gets
      // RendererRecovery.
      registry.escalate_renderer_recovery(guard, /*exit=*/true);
    }
    registry.set_renderer_recovery(c.recovery);
    registry.store_close_state(c.close);
    // Read after the setup, so the comparison below covers the refused admit alone.
    const auto version = registry.state_version();
    auto admission = registry.admit("op-1", "copy");
    if (c.refusal) {
      ASSERT_FALSE(admission);
      EXPECT_EQ(admission.error(), *c.refusal);
      EXPECT_EQ(registry.admitted_count(), 0u);
      EXPECT_EQ(registry.state_version(), version);  // a refusal changes nothing
    } else {
      EXPECT_TRUE(admission);
    }
  }
}

TEST_F(Admission, HoldersCountPerKeyAndTheVersionMovesAtEmptyAndBack) {
  const auto v0 = registry_.state_version();
  auto first = registry_.admit("copy-1", "copy");
  // A second hold on the same key: admitted_count stays at 1 because it counts keys, not guards,
  // and the version does not move because the set was not empty.
  auto second = registry_.admit("copy-1", "copy", OperationPhase::Finalizing);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(registry_.admitted_count(), 1u);
  EXPECT_EQ(registry_.state_version(), v0 + 1);  // once, for empty to non-empty
  // The latest admission's phase is the entry's.
  EXPECT_EQ(registry_.list_active_mutations()[0]["phase"], "finalizing");

  first->release();
  EXPECT_TRUE(first->released());
  EXPECT_EQ(registry_.admitted_count(), 1u);
  EXPECT_EQ(registry_.state_version(), v0 + 1);
  first->release();  // a second release, and the drop at the end, do nothing
  EXPECT_EQ(registry_.admitted_count(), 1u);

  {
    // The hold passes to `moved`, whose destructor at the closing brace releases the last one. The
    // key then goes and the version moves for the second time, from v0 + 1 to v0 + 2.
    OperationAdmission moved = std::move(*second);  // the moved-from guard holds nothing
  }
  EXPECT_EQ(registry_.admitted_count(), 0u);
  EXPECT_EQ(registry_.state_version(), v0 + 2);
}

TEST_F(Admission, TheCommandFormCarriesThePhaseAndTheRefusalText) {
  auto read = acquire_operation_admission(registry_, "config-recovery-read", "config",
                                          OperationPhase::Finalizing);
  ASSERT_TRUE(read);
  EXPECT_EQ(registry_.list_active_mutations()[0]["phase"], "finalizing");
  // Stored directly, since a real commit is refused while the `read` admission is still held.
  registry_.store_close_state(AppCloseState::CloseCommitted);
  const auto refused =
      acquire_operation_admission(registry_, "k", "config", OperationPhase::Executing);
  EXPECT_EQ(refused.error().text(), "Application is closing");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Cancelled);
}

TEST_F(Admission, MutationSummariesCarryNoIdInClear) {
  auto copy = registry_.admit("secret-op-id", "Extract", OperationPhase::Executing);
  // Durations follow the fixture's clock, so this step alone yields durationMs 2500 without a
  // sleep.
  clock_->advance(2500ms);
  const json::Value list = registry_.list_active_mutations();
  ASSERT_EQ(list.size(), 1u);
  // The whole text is compared, which pins the key order as well as the values. The word "Extract"
  // given to admit is reported as the kind "unpack", and the id appears only as its SHA-256 hex.
  EXPECT_EQ(list[0].dump(),
            R"({"durationMs":2500,"kind":"unpack","opId":")" + hash_text_sha256_hex("secret-op-id") +
                R"(","phase":"executing"})");
}

TEST_F(Admission, ARecoveryCountsOneGenerationAndItsExitDecisionStays) {
  // The question and the start run inside one hold of the admission lock, so no admission can slip
  // in between them. The guard is returned out of the lambda and lives on after the lock is
  // released.
  auto guard = registry_.with_admission_lock([](OperationRegistry::LockedAdmissions& locked) {
    EXPECT_FALSE(locked.holds_back_renderer_recovery());
    return locked.begin_renderer_recovery();
  });
  EXPECT_TRUE(registry_.renderer_recovery_active());
  EXPECT_FALSE(registry_.renderer_reloading());
  registry_.escalate_renderer_recovery(guard, false);
  EXPECT_TRUE(registry_.renderer_reloading());
  EXPECT_FALSE(registry_.is_exit_allowed());
  // The second escalation adds the exit decision but leaves the generation at 1, because this
  // guard has already been counted.
  registry_.escalate_renderer_recovery(guard, true);
  EXPECT_EQ(registry_.renderer_generation(), 1u);  // once per guard
  EXPECT_TRUE(registry_.is_exit_allowed());
  registry_.end_renderer_recovery(guard);
  const auto version = registry_.state_version();
  registry_.end_renderer_recovery(guard);  // acts once
  EXPECT_EQ(registry_.state_version(), version);
  EXPECT_FALSE(registry_.renderer_recovery_active());
  EXPECT_FALSE(registry_.renderer_reloading());
  EXPECT_TRUE(registry_.renderer_exit_pending());
}

TEST_F(Admission, ADroppedRecoveryGuardEndsTheRecovery) {
  {
    auto guard = registry_.with_admission_lock(
        [](OperationRegistry::LockedAdmissions& locked) { return locked.begin_renderer_recovery(); });
    EXPECT_EQ(registry_.admit("k", "copy").error(), OperationAdmissionError::RendererRecovery);
  }
  EXPECT_FALSE(registry_.renderer_recovery_active());
  EXPECT_FALSE(registry_.renderer_exit_pending());
  // Nothing escalated this recovery to an exit, so dropping its guard is enough to let admissions
  // through again.
  EXPECT_TRUE(registry_.admit("k", "copy"));
}

TEST_F(Admission, DeferralIntervalRestartsWithEachNewSetOfOperations) {
  // With nothing admitted the answer is false, however long the interval has run.
  EXPECT_FALSE(registry_.check_interval_elapsed(30s));
  {
    auto copy = registry_.admit("copy-1", "copy");
    EXPECT_TRUE(registry_.check_interval_elapsed(30s));
    clock_->advance(29s);
    EXPECT_FALSE(registry_.check_interval_elapsed(30s));
    // 29 s and 1 s make exactly 30 s, so the limit itself counts as elapsed. The refused question
    // at 29 s did not restart the interval; only a true answer does, which is why the next call is
    // false.
    clock_->advance(1s);
    EXPECT_TRUE(registry_.check_interval_elapsed(30s));
    EXPECT_FALSE(registry_.check_interval_elapsed(30s));
  }
  auto again = registry_.admit("copy-2", "copy");
  EXPECT_TRUE(registry_.check_interval_elapsed(30s));  // the first call after a new set
}

TEST_F(Admission, TheChangeWaitEndsEarlyWhenTheLastAdmissionGoesAndOtherwiseTimesOut) {
  auto copy = registry_.admit("copy-1", "copy");
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    copy->release();
  });
  const auto start = std::chrono::steady_clock::now();
  // The 20 s limit is far above the 10 s allowed below, so passing means the release woke the wait
  // and not the timeout.
  registry_.wait_for_admission_change(20s);
  releaser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(registry_.has_operations_for_shutdown());

  const auto quiet = std::chrono::steady_clock::now();
  // The registry is already empty here, yet the wait lasts its full 60 ms: it takes a change to
  // end it early, not the empty state.
  registry_.wait_for_admission_change(60ms);
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 60ms);
}

TEST_F(Admission, MadeIdsNeverRepeatWithinOneMillisecond) {
  OperationIdMaker ids;
  // The number is the given time or one more than the last number made, whichever is larger: 1000,
  // then 1001 for a repeated 1000, 1002 for 999, and 5000 once time has moved ahead. The sequence
  // is shared by the prefixes.
  EXPECT_EQ(ids.make("device-copy-", 1000), "device-copy-1000");
  EXPECT_EQ(ids.make("device-move-", 1000), "device-move-1001");
  EXPECT_EQ(ids.make("device-copy-", 999), "device-copy-1002");  // a clock stepped back
  EXPECT_EQ(ids.make("device-copy-", 5000), "device-copy-5000");
  const std::string made = registry_.make_operation_id("device-delete-");
  EXPECT_TRUE(made.starts_with("device-delete-")) << made;
  EXPECT_NE(registry_.make_operation_id("device-delete-"), made);
}

#ifndef NDEBUG
TEST(LockOrder, TakingAnEarlierLockUnderALaterOneAbortsInDebugBuilds) {
  // The threadsafe style runs the death test in a freshly started copy of the test program instead
  // of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Guarded<int, LockRank::ControlTable> controls;
  Guarded<int, LockRank::PromptRegistry> prompts;
  {
    auto first = controls.lock();
    auto second = prompts.lock();  // in order: fine
  }
  EXPECT_DEATH(
      {
        auto later = prompts.lock();
        auto earlier = controls.lock();
      },
      "lock order broken: rank 1 taken while rank 4 is held");
}
#endif

}  // namespace
}  // namespace tx::operations::test
