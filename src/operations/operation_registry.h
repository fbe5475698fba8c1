// The operation registry's admission state: which long-running mutations are
// under way, and the application-wide switches (close lifecycle, update
// installing, renderer recovery) that refuse new ones. The close protocol,
// the session end and the renderer watchdog all meet here. Later work adds
// the control table, progress, prompts and the queue itself to this state.
//
// Locks: the admission mutex guards the admission table, the renderer marks,
// the change counter and the deferral clock; the queue mutex guards the
// queue's admitting flag and entry counts. When both are needed the admission
// mutex comes first. A thread that throws while holding a std::mutex releases
// it on unwinding, so the "poisoned lock" failures of the design cannot occur
// here and have no code path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tx::operations {

// A monotonic clock that keeps counting while the system sleeps
// (CLOCK_BOOTTIME): ages of admissions and heartbeats include a suspend, as
// the watchdog's resume detection needs.
struct Clock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

enum class CloseLifecycle : std::uint8_t { Open, Closing, Committed, Ended };

enum class OperationPhase : std::uint8_t { Preparing, Executing, Finalizing, Terminal };

std::string_view operation_phase_name(OperationPhase phase);

enum class OperationAdmissionError : std::uint8_t {
  RendererRecoveryInProgress,
  ApplicationClosing,
  UpdateInstalling,
  RegistryUnavailable,
};

std::string_view describe_admission_refusal(OperationAdmissionError error);

inline constexpr std::string_view kCloseOperationsActive = "CLOSE_OPERATIONS_ACTIVE";
inline constexpr std::string_view kQueueClosing = "Queue is closing";

// The text's SHA-256 digest as 64 lower-case hexadecimal digits: operation
// ids never reach the health log in clear.
std::string hash_text_sha256_hex(std::string_view text);

// The fixed kind word ("copy", "create_folder", …, "other") of an operation word.
std::string_view classify_operation_kind(std::string_view operation);

class OperationRegistry;

// Counts one admission under its key until it is released or destroyed.
class OperationAdmission {
 public:
  OperationAdmission() = default;
  OperationAdmission(OperationAdmission&& other) noexcept;
  OperationAdmission& operator=(OperationAdmission&& other) noexcept;
  OperationAdmission(const OperationAdmission&) = delete;
  OperationAdmission& operator=(const OperationAdmission&) = delete;
  ~OperationAdmission() { release(); }

  void release();

 private:
  friend class OperationRegistry;
  OperationAdmission(OperationRegistry* registry, std::string key)
      : registry_(registry), key_(std::move(key)) {}

  OperationRegistry* registry_ = nullptr;
  std::string key_;
};

// Held by the renderer watchdog from the decision to recover until the
// recovery step is over; ending it (or dropping it) clears the recovery.
class RendererRecoveryGuard {
 public:
  RendererRecoveryGuard(RendererRecoveryGuard&& other) noexcept;
  RendererRecoveryGuard& operator=(RendererRecoveryGuard&&) = delete;
  RendererRecoveryGuard(const RendererRecoveryGuard&) = delete;
  RendererRecoveryGuard& operator=(const RendererRecoveryGuard&) = delete;
  ~RendererRecoveryGuard();

 private:
  friend class OperationRegistry;
  explicit RendererRecoveryGuard(OperationRegistry& registry) : registry_(&registry) {}

  OperationRegistry* registry_;
  bool generation_counted_ = false;
  bool exit_requested_ = false;
  bool ended_ = false;
};

// The queue's part of the close protocol. The queue itself comes later; it
// keeps its pending and claimed lists here and refuses new entries with
// "Queue is closing" while `accepting` is clear.
struct OperationQueueGate {
  bool accepting = true;
  std::size_t pending = 0;
  std::size_t claimed = 0;

  bool has_entries() const { return pending != 0 || claimed != 0; }
};

class OperationRegistry {
 public:
  struct AdmittedEntry {
    std::string operation;  // the operation word, e.g. "copy" or "config"
    OperationPhase phase = OperationPhase::Executing;
    std::size_t holders = 0;
    Clock::time_point admitted_at;
  };

  // What the renderer watchdog sees and does while it holds the admission
  // lock: the check that nothing blocks a recovery and the start of the
  // recovery are one step, so no operation can begin in between.
  class LockedAdmissions {
   public:
    // The close lifecycle has left open, an update installs, an operation is
    // admitted, a recovery is already active, or the process is exiting.
    bool holds_back_renderer_recovery() const;
    // One summary per admitted entry: {durationMs, kind, opId, phase}.
    json::Value active_mutations(Clock::time_point now) const;
    RendererRecoveryGuard begin_renderer_recovery();

   private:
    friend class OperationRegistry;
    explicit LockedAdmissions(OperationRegistry& registry) : registry_(registry) {}
    OperationRegistry& registry_;
  };

  // Refusals are tested in this order: closing, update installing, renderer
  // recovery (or an exit decided by it).
  std::expected<OperationAdmission, OperationAdmissionError> admit(
      std::string_view key, std::string_view operation,
      OperationPhase phase = OperationPhase::Executing);
  // The phase as its declaration index (0 preparing … 3 terminal).
  std::expected<OperationAdmission, OperationAdmissionError> admit(std::string_view key,
                                                                   std::string_view operation,
                                                                   int phase_index);

  template <class F>
  decltype(auto) with_admission_lock(F&& body) {
    std::lock_guard lock(admission_mutex_);
    LockedAdmissions view(*this);
    return body(view);
  }

  std::size_t admitted_count() const;
  // Nothing admitted, the lifecycle open, no renderer recovery.
  bool is_idle() const;
  // Summaries of every admitted entry, under the admission lock.
  json::Value list_active_mutations(Clock::time_point now = Clock::now()) const;

  CloseLifecycle close_lifecycle() const { return lifecycle_.load(); }
  void set_close_lifecycle(CloseLifecycle lifecycle);

  bool update_installing() const { return update_installing_.load(); }
  // Sets the flag only when the registry is idle; false otherwise.
  bool begin_update_install();
  void end_update_install();

  // Marks a renderer recovery active or over outside the watchdog's guard.
  void set_renderer_recovery(bool active);

  // --- the close protocol -------------------------------------------------
  // Committed or ended lifecycle, an update installing, or an exit decided
  // by renderer recovery.
  bool is_exit_allowed() const;
  std::expected<void, std::string> begin_app_close(bool cancel);
  std::expected<void, std::string> commit_app_close();
  void abandon_app_close();
  void revert_close_commit();
  // True while work is still active; configuration admissions do not count.
  bool app_close_status() const;
  // True while operations that must hold the end of the session run.
  bool has_operations_for_shutdown() const;

  // --- the queue's gate ---------------------------------------------------
  template <class F>
  decltype(auto) with_queue_gate(F&& body) {
    std::lock_guard lock(queue_mutex_);
    return body(queue_);
  }
  // Empty when the queue takes new entries, else "Queue is closing".
  std::expected<void, std::string> check_queue_accepting() const;

  // --- renderer recovery --------------------------------------------------
  // The first call per guard advances the renderer generation; exiting marks
  // the process as ending, which lets the exit pass and refuses admission.
  void commit_renderer_recovery(RendererRecoveryGuard& guard, bool exiting);
  // Once per guard: the recovery is over (an exit decided by it stays).
  void end_renderer_recovery(RendererRecoveryGuard& guard);
  bool renderer_recovery_active() const;
  bool renderer_exit_pending() const;
  std::uint64_t renderer_generation() const;

  // --- change signal ------------------------------------------------------
  std::uint64_t change_count() const;
  // Waits until the change counter moves, the timeout has passed or (once
  // woken by wake_waiters) *stop is set.
  void wait_for_admission_change(Clock::duration timeout,
                                 const std::atomic<bool>* stop = nullptr) const;
  void wake_waiters() const;
  // With something admitted: true when no deferral was reported yet or the
  // interval has passed since the last report (the clock then restarts).
  bool check_interval_elapsed(Clock::duration interval, Clock::time_point now = Clock::now());

 private:
  friend class OperationAdmission;
  friend class RendererRecoveryGuard;
  void release(const std::string& key);
  // With admission_mutex_ held.
  void signal_change_locked();
  json::Value active_mutations_locked(Clock::time_point now) const;
  bool holds_back_renderer_recovery_locked() const;

  mutable std::mutex admission_mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, AdmittedEntry, std::less<>> admitted_;
  bool renderer_recovery_active_ = false;
  bool renderer_restart_marked_ = false;
  bool exiting_ = false;
  std::uint64_t renderer_generation_ = 0;
  std::uint64_t change_count_ = 0;
  std::optional<Clock::time_point> deferral_reported_at_;

  std::atomic<CloseLifecycle> lifecycle_{CloseLifecycle::Open};
  std::atomic<bool> update_installing_{false};

  mutable std::mutex queue_mutex_;
  OperationQueueGate queue_;
};

// The registry call every admitted worker makes; the refusal as its text.
std::expected<OperationAdmission, std::string> acquire_operation_admission(
    OperationRegistry& registry, std::string_view key, std::string_view operation, int phase_index);

}  // namespace tx::operations
