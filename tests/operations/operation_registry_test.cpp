/*
 * Exercises the registry's bookkeeping with real admissions, queue counts and recovery guards.
 * Admission guards hold a key until they are released or destroyed, and what they hold decides
 * whether an update may install, whether a close may commit and what the shutdown checks report.
 * Close state, update install and renderer recovery in turn decide whether new work is admitted.
 * Each registry test builds its own registry, so no state passes between them, and time-dependent
 * checks are mostly given a time point instead of sleeping.
 */
#include "operations/operation_registry.h"

#include <gtest/gtest.h>

#include <thread>

namespace tx::operations {
namespace {

TEST(OperationRegistry, AdmissionsCountPerKeyUntilEveryGuardIsReleased) {
  OperationRegistry registry;
  auto first = acquire_operation_admission(registry, "config-save:tx-settings", "config", 2);
  // Same key again: two guards but one distinct key, so admitted_count reads 1 while the holds on
  // it go 2, 1, 0.
  auto second = acquire_operation_admission(registry, "config-save:tx-settings", "config", 2);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(registry.admitted_count(), 1u);
  EXPECT_FALSE(registry.is_idle());
  first->release();
  EXPECT_FALSE(registry.is_idle());
  {
    // The inner scope destroys the new owner, which drops the last hold. `second` is still in
    // scope, so an idle registry here shows that the hold went along with the move.
    OperationAdmission moved = std::move(*second);  // the moved-from guard releases nothing
  }
  EXPECT_TRUE(registry.is_idle());
}

TEST(OperationRegistry, RefusalsComeInTheirFixedOrder) {
  OperationRegistry registry;
  registry.set_renderer_recovery(true);
  EXPECT_EQ(acquire_operation_admission(registry, "k", "copy", 1).error(),
            "Operation cannot begin while renderer recovery is in progress");
  // admit reports the refusal as an enum value; acquire_operation_admission reports the same
  // refusal as text.
  ASSERT_TRUE(registry.admit("other", "copy", 1).error() ==
              OperationAdmissionError::RendererRecoveryInProgress);
  registry.set_renderer_recovery(false);
  ASSERT_TRUE(registry.begin_update_install());
  // Recovery and install are now both in force, so the text shows which is checked first: install
  // before recovery. The commit set below is added to both and outranks them.
  registry.set_renderer_recovery(true);
  EXPECT_EQ(acquire_operation_admission(registry, "k", "copy", 1).error(),
            "Operation cannot begin while an update is installing");
  registry.set_close_lifecycle(CloseLifecycle::Committed);
  EXPECT_EQ(acquire_operation_admission(registry, "k", "copy", 1).error(),
            "Application is closing");
}

TEST(OperationRegistry, ANegotiatedCloseStillAdmitsWork) {
  OperationRegistry registry;
  // Closing is still negotiable, so work is admitted. Ended refuses it, as Committed does in the
  // test above.
  registry.set_close_lifecycle(CloseLifecycle::Closing);
  EXPECT_TRUE(registry.admit("config-save:tx-settings", "config", 2).has_value());
  registry.set_close_lifecycle(CloseLifecycle::Ended);
  EXPECT_EQ(registry.admit("k", "copy", 1).error(), OperationAdmissionError::ApplicationClosing);
}

TEST(OperationRegistry, UpdateInstallStartsOnlyWhenIdle) {
  OperationRegistry registry;
  {
    // The guard must live to the end of this block: the install is refused because of it and
    // allowed straight after.
    auto admission = acquire_operation_admission(registry, "op-1", "copy", 1);
    ASSERT_TRUE(admission);
    EXPECT_FALSE(registry.begin_update_install());
  }
  EXPECT_TRUE(registry.begin_update_install());
  EXPECT_FALSE(registry.begin_update_install());  // one installation at a time
  registry.end_update_install();
  EXPECT_TRUE(registry.is_idle());
}

TEST(OperationRegistry, DigestIsTheWholeSha256InHex) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223…
  EXPECT_EQ(hash_text_sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Equal ids give equal digests, so a record holding only the digest can still be matched to a
  // known id.
  EXPECT_EQ(hash_text_sha256_hex("copy-1"), hash_text_sha256_hex("copy-1"));
}

TEST(OperationRegistry, OperationWordsReduceToTheirKind) {
  // Covers trimming (Unicode spaces too), case folding, synonyms such as "mkdir", and whole-word
  // matching: "copy x" is not a copy. "config" has no kind of its own and falls to "other".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \tCoPy  ", "copy"},
      {"MKDIR", "create_folder"},
      {"extract", "unpack"},
      {"Device_Delete", "device_delete"},
      {"sync", "other"},
      {"", "other"},
      {"\u00a0move\u3000", "move"},
      {"config", "other"},
      {"copy x", "other"},
  };
  for (const auto& [word, kind] : cases) EXPECT_EQ(classify_operation_kind(word), kind) << word;
}

TEST(OperationRegistry, CloseStatusIgnoresConfigurationButCommitDoesNot) {
  OperationRegistry registry;
  EXPECT_FALSE(registry.app_close_status());
  // A configuration save is hidden from app_close_status yet still blocks the commit, so the two
  // answers differ while it is held.
  auto save = registry.admit("config-save:tx-settings", "config", OperationPhase::Finalizing);
  ASSERT_TRUE(save);
  EXPECT_FALSE(registry.app_close_status());
  EXPECT_EQ(registry.commit_app_close().error(), "CLOSE_OPERATIONS_ACTIVE");
  EXPECT_FALSE(registry.is_exit_allowed());
  // Released before the queue is filled, so that the next refusal can come only from the queued
  // entry.
  save->release();
  registry.with_queue_gate([](OperationQueueGate& queue) { queue.pending = 1; });
  EXPECT_TRUE(registry.app_close_status());
  EXPECT_EQ(registry.commit_app_close().error(), "CLOSE_OPERATIONS_ACTIVE");
  registry.with_queue_gate([](OperationQueueGate& queue) { queue.pending = 0; });
  EXPECT_TRUE(registry.commit_app_close());  // no begin needed
  EXPECT_TRUE(registry.is_exit_allowed());
}

TEST(OperationRegistry, LifecycleTransitionsOnlyFromTheirExpectedState) {
  OperationRegistry registry;
  ASSERT_TRUE(registry.commit_app_close());
  // Abandoning acts on Closing only: here Committed stays, while the same call at the end of the
  // test turns Closing into Open.
  registry.abandon_app_close();  // a commit is not abandoned
  EXPECT_EQ(registry.close_lifecycle(), CloseLifecycle::Committed);
  ASSERT_TRUE(registry.begin_app_close(false));  // puts a commit back to closing
  EXPECT_EQ(registry.close_lifecycle(), CloseLifecycle::Closing);
  EXPECT_FALSE(registry.is_exit_allowed());
  registry.revert_close_commit();  // only a commit is reverted
  EXPECT_EQ(registry.close_lifecycle(), CloseLifecycle::Closing);
  // The queue is stricter than admission: it refuses during Closing, when admit still accepts
  // work.
  EXPECT_EQ(registry.check_queue_accepting().error(), "Queue is closing");
  registry.abandon_app_close();
  EXPECT_EQ(registry.close_lifecycle(), CloseLifecycle::Open);
  EXPECT_TRUE(registry.check_queue_accepting());
}

TEST(OperationRegistry, BeginWithCancelDropsQueuedWork) {
  OperationRegistry registry;
  // Three entries wait and nothing is admitted, so a false status afterwards means that the cancel
  // emptied the queue.
  registry.with_queue_gate([](OperationQueueGate& queue) { queue.pending = 3; });
  ASSERT_TRUE(registry.begin_app_close(true));
  EXPECT_FALSE(registry.app_close_status());
}

TEST(OperationRegistry, RendererRecoveryRefusesAdmissionAndAnExitDecisionStays) {
  OperationRegistry registry;
  // The check and the start share one hold of the admission lock, so both see the same set of
  // admissions.
  auto guard = registry.with_admission_lock([](OperationRegistry::LockedAdmissions& locked) {
    EXPECT_FALSE(locked.holds_back_renderer_recovery());
    return locked.begin_renderer_recovery();
  });
  EXPECT_EQ(registry.admit("k", "copy").error(),
            OperationAdmissionError::RendererRecoveryInProgress);
  // Nothing is admitted or queued; the recovery alone makes the status true.
  EXPECT_TRUE(registry.app_close_status());
  // The first commit raises the generation from 0 to 1. The second, on the same guard, leaves it
  // at 1 but still records the decision to exit.
  registry.commit_renderer_recovery(guard, false);
  registry.commit_renderer_recovery(guard, true);
  EXPECT_EQ(registry.renderer_generation(), 1u);  // once per guard
  EXPECT_TRUE(registry.is_exit_allowed());
  registry.end_renderer_recovery(guard);
  registry.end_renderer_recovery(guard);  // acts once
  EXPECT_FALSE(registry.renderer_recovery_active());
  // Ending the recovery does not take back the exit decision, which goes on refusing admissions
  // and the close commit.
  EXPECT_TRUE(registry.renderer_exit_pending());
  EXPECT_EQ(registry.admit("k", "copy").error(),
            OperationAdmissionError::RendererRecoveryInProgress);
  EXPECT_EQ(registry.commit_app_close().error(), "CLOSE_OPERATIONS_ACTIVE");
}

TEST(OperationRegistry, DroppedRecoveryGuardEndsTheRecovery) {
  OperationRegistry registry;
  {
    // No commit and no explicit end: the guard's destructor must finish the recovery, or
    // admissions would stay refused.
    auto guard = registry.with_admission_lock([](OperationRegistry::LockedAdmissions& locked) {
      return locked.begin_renderer_recovery();
    });
    EXPECT_TRUE(registry.renderer_recovery_active());
  }
  EXPECT_FALSE(registry.renderer_recovery_active());
  EXPECT_FALSE(registry.renderer_exit_pending());
  EXPECT_TRUE(registry.admit("k", "copy"));
}

TEST(OperationRegistry, DeferralIntervalRestartsWithEachNewSetOfOperations) {
  using namespace std::chrono_literals;
  OperationRegistry registry;
  const auto t0 = Clock::now();
  EXPECT_FALSE(registry.check_interval_elapsed(30s, t0));
  {
    auto copy = registry.admit("copy-1", "copy");
    // The first check with work present passes and starts the interval at t0; 29 s later is too
    // early, and exactly 30 s is enough.
    EXPECT_TRUE(registry.check_interval_elapsed(30s, t0));
    EXPECT_FALSE(registry.check_interval_elapsed(30s, t0 + 29s));
    EXPECT_TRUE(registry.check_interval_elapsed(30s, t0 + 30s));
  }
  auto again = registry.admit("copy-2", "copy");
  // Only 1 s after the last pass, yet it passes again, because the registry was empty between
  // copy-1 and copy-2.
  EXPECT_TRUE(registry.check_interval_elapsed(30s, t0 + 31s));
}

TEST(OperationRegistry, MutationSummariesCarryNoIdInClear) {
  OperationRegistry registry;
  auto copy = registry.admit("secret-op-id", "Extract", 2);
  // A time 2 s ahead stands in for waiting, so the duration must reach at least 1000 ms without a
  // sleep.
  const json::Value list = registry.list_active_mutations(Clock::now() + std::chrono::seconds(2));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "unpack");
  EXPECT_EQ(list[0]["phase"], "finalizing");
  EXPECT_EQ(list[0]["opId"], hash_text_sha256_hex("secret-op-id"));
  EXPECT_GE(list[0]["durationMs"].get<std::uint64_t>(), 1000u);
  // Searches the whole dump, so the id may not turn up in another field either.
  EXPECT_EQ(list.dump().find("secret"), std::string::npos);
  const std::string keys = list[0].dump();
  EXPECT_LT(keys.find("durationMs"), keys.find("kind"));
  EXPECT_LT(keys.find("opId"), keys.find("phase"));
}

TEST(OperationRegistry, ChangeSignalWakesAWaiterWhenTheLastAdmissionGoes) {
  OperationRegistry registry;
  auto copy = registry.admit("copy-1", "copy");
  // Read before the thread starts; otherwise the release might already be counted and the later
  // comparison would fail.
  const auto before = registry.change_count();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    copy->release();
  });
  registry.wait_for_admission_change(std::chrono::seconds(20));
  // The thread uses `copy` by reference, so it has to finish before `copy` is destroyed and before
  // the results are read.
  releaser.join();
  EXPECT_GT(registry.change_count(), before);
  EXPECT_FALSE(registry.has_operations_for_shutdown());
}

}  // namespace
}  // namespace tx::operations
