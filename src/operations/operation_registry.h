// The operation registry: the managed state through which every long-running
// operation is admitted, registered, steered and accounted for, and which
// answers whether the application may close, end its session or install an
// update while work runs.
//
// It is a facade over parts that each hold one concern:
//   admission_state.h       admitted operations and the renderer recovery marks
//   control_table.h         one OperationControl per registered id
//   prompt_slots.h          one prompt slot per registered id
//   operation_queue_state.h the queue's in-memory state
//   progress_throttle.h     the reporting tables of the events
//   operation_health.h      the privacy-safe health records
// and the algorithms that cross parts live in files by topic:
//   operation_registry.cpp  admission and renderer recovery
//   registration.cpp        registering, unregistering, looking up
//   operation_steering.cpp  cancel, pause, resume and answering a prompt
//   operation_prompts.cpp   raising a prompt, waiting for it, the pause wait
//   close_gate.cpp          close, session end and update admission
//   operation_events.cpp    the events an operation sends
//
// Locks (guarded.h): control table, admission state, queue, prompt registry,
// then a slot's own locks, always in that order; the close state and the
// update flag are atomics read without a lock. No lock is held while an
// event is sent or a health record is written.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "operations/admission_state.h"
#include "operations/control_table.h"
#include "operations/guarded.h"
#include "operations/operation_ids.h"
#include "operations/operation_queue_state.h"
#include "operations/operation_types.h"
#include "operations/progress_throttle.h"
#include "operations/prompt_slots.h"
#include "operations/queue_reply_records.h"
#include "records/operation_prompt_records.h"

namespace tx::core {
class App;
}

namespace tx::operations {

class OperationRegistry {
 public:
  // With the system clock, or one a test moves by hand.
  OperationRegistry();
  explicit OperationRegistry(std::shared_ptr<const Clock> clock);
  OperationRegistry(const OperationRegistry&) = delete;
  OperationRegistry& operator=(const OperationRegistry&) = delete;

  const Clock& clock() const { return *clock_; }

  // --- admission (operation_registry.cpp) -----------------------------------
  // Refusals in this order: a committed or ended close, an update
  // installing, a renderer recovery (or an exit it decided). Never waits.
  std::expected<OperationAdmission, OperationAdmissionError> admit(
      std::string_view key, std::string_view operation,
      OperationPhase phase = OperationPhase::Executing);

  // What the renderer watchdog sees and does while it holds the admission
  // lock: the check that nothing holds a recovery back and the start of the
  // recovery are one step, so no operation can begin in between.
  class LockedAdmissions {
   public:
    // The close state has left open, an update installs, an operation is
    // admitted, a recovery is already active, or the process is exiting.
    bool holds_back_renderer_recovery() const;
    json::Value active_mutations(Clock::time_point now) const;
    RendererRecoveryGuard begin_renderer_recovery();

   private:
    friend class OperationRegistry;
    LockedAdmissions(OperationRegistry& registry, AdmissionState& state)
        : registry_(registry), state_(state) {}
    OperationRegistry& registry_;
    AdmissionState& state_;
  };
  template <class F>
  decltype(auto) with_admission_lock(F&& body) {
    auto state = admissions_.lock();
    LockedAdmissions view(*this, *state);
    return body(view);
  }

  // Before the watchdog reloads the page (exit false) or ends the process
  // (exit true): the first call per guard starts a new renderer generation.
  void escalate_renderer_recovery(RendererRecoveryGuard& guard, bool exit);
  // Once per guard: the recovery is over (an exit decided by it stays).
  void end_renderer_recovery(RendererRecoveryGuard& guard);
  // Marks a recovery active or over without the watchdog's guard.
  void set_renderer_recovery(bool active);
  bool renderer_recovery_active() const;
  bool renderer_reloading() const;
  bool renderer_exit_pending() const;
  std::uint64_t renderer_generation() const;

  std::uint64_t state_version() const;
  std::size_t admitted_count() const;
  json::Value list_active_mutations() const;
  // Waits until `state_version` moves, the timeout passes or (once woken by
  // wake_waiters) *stop is set.
  void wait_for_admission_change(Clock::duration timeout,
                                 const std::atomic<bool>* stop = nullptr) const;
  void wake_waiters() const;
  // With something admitted: true when no deferral was reported yet or the
  // interval has passed since the last report (the interval then restarts).
  bool check_interval_elapsed(Clock::duration interval);
  bool check_interval_elapsed(Clock::duration interval, Clock::time_point now);

  // --- registration (registration.cpp) --------------------------------------
  // The id's control record: a new one, the one registered before, or the
  // queued entry or composite child the queue prepared for it.
  Result<OperationControl> register_operation_control(std::string_view id);
  // As register_operation_control, for the interface's own `register_operation`:
  // a record it creates is held by the page until a command takes it over.
  Result<OperationControl> register_for_page(std::string_view id);
  // Once at the end of every registered operation, after its final event.
  // A claimed queue entry or a composite child keeps its record.
  void unregister_operation(std::string_view id);
  std::optional<OperationControl> get_operation_control(std::string_view id) const;
  bool is_operation_cancelled(std::string_view id) const;
  // "{prefix}{n}" with n the milliseconds since 1970, never repeated.
  std::string make_operation_id(std::string_view prefix) { return ids_.make(prefix); }
  // A new page in the main window: the records only the previous page held
  // (preflight reservations, its registered ids no command took over) are
  // cancelled and unregistered. Answers the ids released.
  std::vector<std::string> release_page_operations();

  // --- steering (operation_steering.cpp) ------------------------------------
  // Cancels the id and, through the shared flags and their prompt slots,
  // every composite child. False for an id without a record.
  bool cancel_operation_tree(std::string_view id);
  bool pause_operation(std::string_view id);
  bool resume_operation(std::string_view id);
  // False unless the id's slot takes the answer; an abort cancels the tree.
  bool deliver_prompt_choice(std::string_view id, PromptChoice choice);
  // The waiting in-use prompt's source path.
  std::optional<std::string> read_locked_prompt_path(std::string_view id) const;

  // --- a worker's side (operation_prompts.cpp) --------------------------------
  // Raises the question ("op-prompt" to every window, after its health
  // record) and waits for the answer. A cancel answers Abort, also one that
  // comes with an answer; a prompt tied to the renderer fails when the page
  // reloads, the process is to end or a new renderer generation begins.
  Result<PromptAnswer> request_operation_prompt(core::App& app, std::string_view id,
                                                records::OpPromptPayload payload,
                                                bool tie_to_renderer);
  // The pause point of a worker without its control record: true when the
  // operation is cancelled (at once, or once a pause ends in a cancel).
  bool wait_while_operation_paused(core::App& app, std::string_view id);

  // --- close, session end, update (close_gate.cpp) --------------------------
  AppCloseState close_state() const { return close_state_.load(); }
  // The session-end handler stores SessionEnded after its wait.
  void store_close_state(AppCloseState state) { close_state_.store(state); }
  Result<void> begin_app_close(bool cancel);
  bool app_close_status() const;
  void abandon_app_close();
  Result<void> commit_app_close();
  void roll_back_committed_close();
  bool is_exit_allowed() const;
  bool has_operations_for_shutdown() const;
  bool update_installing() const { return update_installing_.load(); }
  // Sets the flag only when nothing is active and the close state is open.
  bool begin_update_install();
  void end_update_install() { update_installing_.store(false); }

  // --- the queue (operation_queue.cpp) ---------------------------------------
  // Each step takes its locks once, in the registry's order, and leaves the
  // queue as it was when it refuses; prompt slots of removed ids go after
  // the other locks are released. Texts of the refusals stand in the file.
  Result<void> enqueue_operation(std::string id, StoredRequest request);
  // The front entry, unless a head entry is still claimed or a registered
  // operation holds the queue back (one not yet started, or a mutating one).
  Result<std::optional<QueueEntry>> claim_next_queued_operation();
  // A chosen pending entry, while the queue accepts work.
  Result<std::optional<QueueEntry>> claim_queued_operation(std::string_view id);
  Result<bool> move_queued_operation(std::string_view id, std::string_view before);
  bool remove_queued_operation(std::string_view id);
  Result<void> prepare_composite_child(std::string_view parent, std::string_view child);
  Result<void> release_composite_child(std::string_view child);
  Result<void> record_queue_failure(std::string_view id, std::string_view message);
  void dismiss_queue_failure(std::string_view id);
  Result<bool> finish_queued_operation(std::string_view id);
  Result<bool> abandon_queued_operation(std::string_view id);
  Result<bool> resolve_interrupted_operation(std::string_view id);
  QueueSnapshot snapshot_operation_queue() const;

  // --- the queue's state ------------------------------------------------------
  template <class F>
  decltype(auto) with_queue(F&& body) {
    auto queue = queue_.lock();
    return body(*queue);
  }
  // The queue's own operations change records, entries and slots together:
  // the three locks in their order.
  template <class F>
  decltype(auto) with_queue_tables(F&& body) {
    auto controls = controls_.lock();
    auto queue = queue_.lock();
    auto prompts = prompts_.lock();
    return body(*controls, *queue, *prompts);
  }
  // Empty when the queue takes new entries, else "Queue is closing".
  Result<void> check_queue_accepting() const;

  // --- the reporting tables ---------------------------------------------------
  ProgressThrottle& progress_throttle() { return throttle_; }
  ProgressRebaseTable& progress_rebases() { return rebases_; }

 private:
  friend class OperationAdmission;
  friend class RendererRecoveryGuard;

  void release_admission(std::string_view key) noexcept;
  // Registration's steps; `for_page` marks a record it creates.
  Result<OperationControl> register_control(std::string_view id, bool for_page);
  // Unregisters the id when its record still exists and `unclaimed` holds for
  // it, in one step under the control table's lock.
  bool unregister_if(std::string_view id, bool (*unclaimed)(const OperationControl&));
  void remove_prompt_slot(std::string_view id);
  void drop_invalid_claim(ControlTable& controls, OperationQueueState& queue, std::string_view id);
  bool set_paused(std::string_view id, bool paused);
  // Step 2 of a renderer-tied prompt: the generation in force, unless the
  // page is reloading or the process is to end.
  Result<std::uint64_t> renderer_generation_for_prompt() const;
  Result<PromptChoice> wait_for_prompt_choice(std::string_view id, OperationPromptSlot& slot,
                                              std::optional<std::uint64_t> generation);

  std::shared_ptr<const Clock> clock_;
  Guarded<ControlTable, LockRank::ControlTable> controls_;
  Guarded<AdmissionState, LockRank::Admissions> admissions_;
  Guarded<OperationQueueState, LockRank::Queue> queue_;
  Guarded<PromptSlots, LockRank::PromptRegistry> prompts_;
  std::atomic<bool> update_installing_{false};
  std::atomic<AppCloseState> close_state_{AppCloseState::Open};
  ProgressThrottle throttle_;
  ProgressRebaseTable rebases_;
  OperationIdMaker ids_;
};

// Unregisters an operation on every way out of the scope that registered it
// (after that scope's completion events). The id must outlive the guard.
struct UnregisterOnExit {
  OperationRegistry& registry;
  const std::string& op_id;
  ~UnregisterOnExit() { registry.unregister_operation(op_id); }
};

// The refusal as an error value with its fixed text.
Error admission_refused(OperationAdmissionError refusal);

// The admission every mutating command asks for, with the refusal as its
// error value.
Result<OperationAdmission> acquire_operation_admission(OperationRegistry& registry,
                                                       std::string_view key,
                                                       std::string_view operation,
                                                       OperationPhase phase);

}  // namespace tx::operations
