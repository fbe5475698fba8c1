/*
 * Counts holders per key and signals the waiters only when the table turns from empty to occupied
 * or back, so two holders of its one key cause two signals, not four.
 */
#include "operations/admission_state.h"

#include <limits>

#include "operations/operation_health.h"

namespace tx::operations {

void AdmissionState::add_holder(std::string_view key, std::string_view operation,
                                OperationPhase phase, Clock::time_point now) {
  const bool was_empty = entries.empty();
  auto found = entries.find(key);
  if (found == entries.end()) {
    found = entries.emplace(std::string(key), AdmissionEntry{std::string(operation), now, 0, phase})
                .first;
  }
  // A further holder keeps the first one's operation word and admission time; only the phase
  // follows the newcomer.
  AdmissionEntry& entry = found->second;
  // Stops at the maximum, since wrapping to 0 would lose count of every holder.
  if (entry.holders != std::numeric_limits<std::uint64_t>::max()) ++entry.holders;
  entry.phase = phase;
  if (was_empty) {
    deferral_reported_at.reset();
    signal_change();
  }
}

void AdmissionState::remove_holder(std::string_view key) {
  const auto found = entries.find(key);
  if (found == entries.end()) return;
  if (found->second.holders > 1) {
    --found->second.holders;
    return;
  }
  entries.erase(found);
  if (entries.empty()) {
    // The next busy stretch starts with no report noted.
    deferral_reported_at.reset();
    signal_change();
  }
}

void AdmissionState::signal_change() {
  ++state_version;
  changed.notify_all();
}

json::Value AdmissionState::mutation_summaries(Clock::time_point now) const {
  json::Value list = json::Value::array();
  for (const auto& [key, entry] : entries) {
    list.push_back(build_mutation_summary(key, entry.operation, entry.phase, now - entry.admitted_at));
  }
  return list;
}

}  // namespace tx::operations
