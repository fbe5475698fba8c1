/*
 * Decides whether an operation may start and keeps that decision consistent with a running
 * renderer recovery. Both sides check and change the admission state under one lock, so a recovery
 * cannot slip in between an admission's checks and its entry as a holder. Admissions and
 * recoveries are handed out as guards that call back into the registry when they end, so the
 * registry must outlive them. Changes to the recovery marks signal waiters, which watch the state
 * version rather than a particular mark.
 */
#include "operations/operation_registry.h"

#include <algorithm>
#include <utility>

namespace tx::operations {

OperationRegistry::OperationRegistry() : OperationRegistry(std::make_shared<const Clock>()) {}

// `clock_` is declared before `throttle_` and so is initialised first; the dereference relies on
// that order and on a non-null clock.
OperationRegistry::OperationRegistry(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), throttle_(*clock_) {}

// --- the guards ----------------------------------------------------------------

OperationAdmission::OperationAdmission(OperationAdmission&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}

OperationAdmission& OperationAdmission::operator=(OperationAdmission&& other) noexcept {
  if (this != &other) {
    // The admission held so far is given back before the new one is taken over; otherwise its key
    // would be lost and its holder never removed.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void OperationAdmission::release() noexcept {
  // The pointer is cleared before the call, so a second release does nothing.
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->release_admission(key_);
}

// The moved-from guard is left without a registry and marked ended, so its destructor changes
// nothing. The other two flags travel along, so the new guard neither counts a second generation
// nor forgets an exit.
RendererRecoveryGuard::RendererRecoveryGuard(RendererRecoveryGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      generation_counted_(other.generation_counted_),
      exit_requested_(other.exit_requested_),
      ended_(std::exchange(other.ended_, true)) {}

RendererRecoveryGuard::~RendererRecoveryGuard() {
  if (registry_ != nullptr) registry_->end_renderer_recovery(*this);
}

// --- admission -------------------------------------------------------------------

std::expected<OperationAdmission, OperationAdmissionError> OperationRegistry::admit(
    std::string_view key, std::string_view operation, OperationPhase phase) {
  // The key is copied before the lock: a failed copy changes nothing.
  std::string guard_key(key);
  const Clock::time_point now = clock_->read();
  auto state = admissions_.lock();
  // Work still starts while a close is only being negotiated (the interface
  // saves its settings then); a committed or ended close refuses it.
  if (close_state_.load() > AppCloseState::Closing) {
    // The comparison depends on the enumerators' order: a state placed after Closing refuses
    // admission.
    return std::unexpected(OperationAdmissionError::AppClosing);
  }
  if (update_installing_.load()) return std::unexpected(OperationAdmissionError::UpdateInstalling);
  if (state->renderer_marks_set()) return std::unexpected(OperationAdmissionError::RendererRecovery);
  state->add_holder(key, operation, phase, now);
  return OperationAdmission(this, std::move(guard_key));
}

void OperationRegistry::release_admission(std::string_view key) noexcept {
  auto state = admissions_.lock();
  state->remove_holder(key);
}

Error admission_refused(OperationAdmissionError refusal) {
  using enum OperationAdmissionError;
  // Renderer recovery and an update install come to an end (Busy); a closing
  // application does not reopen.
  ErrorKind kind = ErrorKind::Busy;
  if (refusal == AppClosing) kind = ErrorKind::Cancelled;
  if (refusal == RegistryUnavailable) kind = ErrorKind::Other;
  return Error::with_text(kind, std::string(describe_admission_refusal(refusal)));
}

Result<OperationAdmission> acquire_operation_admission(OperationRegistry& registry,
                                                       std::string_view key,
                                                       std::string_view operation,
                                                       OperationPhase phase) {
  auto admission = registry.admit(key, operation, phase);
  if (!admission) return fail(admission_refused(admission.error()));
  return std::move(*admission);
}

std::size_t OperationRegistry::admitted_count() const { return admissions_.lock()->entries.size(); }

std::uint64_t OperationRegistry::state_version() const { return admissions_.lock()->state_version; }

json::Value OperationRegistry::list_active_mutations() const {
  const Clock::time_point now = clock_->read();
  return admissions_.lock()->mutation_summaries(now);
}

// --- renderer recovery -------------------------------------------------------------

bool OperationRegistry::LockedAdmissions::holds_back_renderer_recovery() const {
  // Stricter than `admit`: a close still in Closing lets operations start but already holds a
  // recovery back.
  return registry_.close_state_.load() != AppCloseState::Open ||
         registry_.update_installing_.load() || !state_.entries.empty() ||
         state_.renderer_marks_set();
}

json::Value OperationRegistry::LockedAdmissions::active_mutations(Clock::time_point now) const {
  return state_.mutation_summaries(now);
}

// Checks nothing itself: call `holds_back_renderer_recovery` first, inside the same locked body.
// Ending the returned guard takes the admission lock again, so hand it out of that body alive.
RendererRecoveryGuard OperationRegistry::LockedAdmissions::begin_renderer_recovery() {
  state_.renderer_recovery_active = true;
  state_.renderer_reloading = false;
  state_.signal_change();
  return RendererRecoveryGuard(registry_);
}

void OperationRegistry::escalate_renderer_recovery(RendererRecoveryGuard& guard, bool exit) {
  auto state = admissions_.lock();
  // With the generation at 4, a reload makes it 5; escalating the same guard to an exit afterwards
  // leaves it at 5.
  if (!guard.generation_counted_) {
    ++state->renderer_generation;
    guard.generation_counted_ = true;
  }
  state->renderer_reloading = true;
  if (exit) {
    state->renderer_exit_pending = true;
    guard.exit_requested_ = true;
  }
  state->signal_change();
}

void OperationRegistry::end_renderer_recovery(RendererRecoveryGuard& guard) {
  // The guard's destructor comes here too; after an explicit end, that second call must not clear
  // the marks of a recovery begun since.
  if (guard.ended_) return;
  {
    auto state = admissions_.lock();
    state->renderer_recovery_active = false;
    state->renderer_reloading = false;
    if (guard.exit_requested_) state->renderer_exit_pending = true;
    state->signal_change();
  }
  guard.ended_ = true;
}

// Touches the active mark alone; the reloading and exit marks and the generation stay as they are.
void OperationRegistry::set_renderer_recovery(bool active) {
  auto state = admissions_.lock();
  state->renderer_recovery_active = active;
  state->signal_change();
}

bool OperationRegistry::renderer_recovery_active() const {
  return admissions_.lock()->renderer_recovery_active;
}

bool OperationRegistry::renderer_reloading() const { return admissions_.lock()->renderer_reloading; }

bool OperationRegistry::renderer_exit_pending() const {
  return admissions_.lock()->renderer_exit_pending;
}

std::uint64_t OperationRegistry::renderer_generation() const {
  return admissions_.lock()->renderer_generation;
}

// --- the change signal ---------------------------------------------------------------

void OperationRegistry::wait_for_admission_change(Clock::duration timeout,
                                                  const std::atomic<bool>* stop) const {
  auto state = admissions_.lock();
  // Counted from entry: a change made before this lock was taken does not end the wait, so callers
  // check their condition again after a timeout.
  const std::uint64_t seen = state->state_version;
  state->changed.wait_for(state.lock(), timeout, [&] {
    return state->state_version != seen || (stop != nullptr && stop->load());
  });
}

void OperationRegistry::wake_waiters() const {
  // Taking the lock keeps the notification from falling between a waiter's check and its sleep.
  // The version does not move, so set the stop flag before calling; a waiter without one sleeps
  // on.
  auto state = admissions_.lock();
  state->changed.notify_all();
}

bool OperationRegistry::check_interval_elapsed(Clock::duration interval) {
  return check_interval_elapsed(interval, clock_->read());
}

bool OperationRegistry::check_interval_elapsed(Clock::duration interval, Clock::time_point now) {
  auto state = admissions_.lock();
  if (state->entries.empty()) {
    // Forgetting the last report here lets the next deferral be reported at once, however recent
    // the previous one was.
    state->deferral_reported_at.reset();
    return false;
  }
  // With an interval of 30 s and reports starting at 100 s, a call at 120 s answers false and one
  // at 130 s answers true. Refused calls leave the stored time alone, so frequent polling does not
  // postpone the next report.
  if (state->deferral_reported_at && now - *state->deferral_reported_at < interval) return false;
  state->deferral_reported_at = now;
  return true;
}

}  // namespace tx::operations
