/*
 * Keeps the issues in a map reached only through a Locked, which carries the mutex guard and so
 * holds the lock for as long as it lives.
 */
#include "config/config_recovery_state.h"

namespace tx::config {

std::optional<ConfigRecoveryState::Locked> ConfigRecoveryState::lock() {
  auto guard = mutex_.lock();
  if (!guard) return std::nullopt;
  return Locked(std::move(*guard), issues_);
}

void ConfigRecoveryState::Locked::record_if_absent(std::string_view key, bool recovered) {
  if (issues_->contains(key)) return;
  issues_->emplace(std::string(key),
                   ConfigRecoveryIssue{std::string(key), recovered, /*temporary=*/false});
}

// The pointer leads into the map itself, so it must not outlive this Locked or a remove() of the
// same key.
ConfigRecoveryIssue* ConfigRecoveryState::Locked::find(std::string_view key) {
  auto found = issues_->find(key);
  return found == issues_->end() ? nullptr : &found->second;
}

void ConfigRecoveryState::Locked::remove(std::string_view key) {
  if (auto found = issues_->find(key); found != issues_->end()) issues_->erase(found);
}

// Copies the issues in key order, so the result stays usable after the lock is released.
std::vector<ConfigRecoveryIssue> ConfigRecoveryState::Locked::list() const {
  std::vector<ConfigRecoveryIssue> issues;
  issues.reserve(issues_->size());
  for (const auto& [key, issue] : *issues_) issues.push_back(issue);
  return issues;
}

}  // namespace tx::config
