// The admission state: which operations are admitted under which key, and
// the marks of a renderer recovery. Reached only under the admission lock;
// `changed` wakes the close, session-end and watchdog waits whenever
// `state_version` moves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "operations/operation_types.h"

namespace tx::operations {

struct AdmissionEntry {
  std::string operation;  // the word given at admission ("copy", "config", …)
  Clock::time_point admitted_at;
  std::uint64_t holders = 0;
  OperationPhase phase = OperationPhase::Executing;  // of the latest admission
};

struct AdmissionState {
  std::map<std::string, AdmissionEntry, std::less<>> entries;
  // When the watchdog last reported the admissions that hold a recovery back.
  std::optional<Clock::time_point> deferral_reported_at;
  std::uint64_t state_version = 0;
  std::uint64_t renderer_generation = 0;
  bool renderer_recovery_active = false;
  bool renderer_reloading = false;
  bool renderer_exit_pending = false;  // never cleared
  std::condition_variable_any changed;

  // One more holder under the key (the entry is made on first use).
  void add_holder(std::string_view key, std::string_view operation, OperationPhase phase,
                  Clock::time_point now);
  // One holder less; the entry goes with its last holder.
  void remove_holder(std::string_view key);
  // Steps `state_version` and wakes every waiter.
  void signal_change();
  bool renderer_marks_set() const { return renderer_recovery_active || renderer_exit_pending; }
  // {durationMs, kind, opId, phase} per entry.
  json::Value mutation_summaries(Clock::time_point now) const;
};

class OperationRegistry;

// Counts one admission under its key while it lives. Releasing it,
// explicitly or by dropping it, takes effect once.
class OperationAdmission {
 public:
  OperationAdmission() = default;
  OperationAdmission(OperationAdmission&& other) noexcept;
  OperationAdmission& operator=(OperationAdmission&& other) noexcept;
  OperationAdmission(const OperationAdmission&) = delete;
  OperationAdmission& operator=(const OperationAdmission&) = delete;
  ~OperationAdmission() { release(); }

  void release() noexcept;
  bool released() const { return registry_ == nullptr; }
  const std::string& key() const { return key_; }

 private:
  friend class OperationRegistry;
  OperationAdmission(OperationRegistry* registry, std::string key)
      : registry_(registry), key_(std::move(key)) {}

  OperationRegistry* registry_ = nullptr;
  std::string key_;
};

// Held by the renderer watchdog from the decision to recover until the
// recovery is over; ending it (or dropping it) clears the recovery marks.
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

}  // namespace tx::operations
