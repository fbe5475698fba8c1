#include "operations/operation_registry.h"

#include <utility>

namespace tx::operations {

std::string_view describe_admission_refusal(OperationAdmissionError error) {
  switch (error) {
    case OperationAdmissionError::RendererRecoveryInProgress:
      return "Operation cannot begin while renderer recovery is in progress";
    case OperationAdmissionError::ApplicationClosing:
      return "Application is closing";
    case OperationAdmissionError::UpdateInstalling:
      return "Operation cannot begin while an update is installing";
    case OperationAdmissionError::RegistryUnavailable:
      return "Operation registry is unavailable";
  }
  return "Operation registry is unavailable";
}

OperationAdmission::OperationAdmission(OperationAdmission&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), key_(std::move(other.key_)) {}

OperationAdmission& OperationAdmission::operator=(OperationAdmission&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

void OperationAdmission::release() {
  if (registry_ != nullptr) std::exchange(registry_, nullptr)->release(key_);
}

std::expected<OperationAdmission, OperationAdmissionError> OperationRegistry::admit(
    std::string_view key, std::string_view label, int operation_class) {
  std::lock_guard lock(admission_mutex_);
  if (lifecycle_ != CloseLifecycle::Open) {
    return std::unexpected(OperationAdmissionError::ApplicationClosing);
  }
  if (update_installing_) return std::unexpected(OperationAdmissionError::UpdateInstalling);
  if (renderer_recovery_) {
    return std::unexpected(OperationAdmissionError::RendererRecoveryInProgress);
  }
  auto [entry, inserted] = admitted_.try_emplace(std::string(key));
  if (inserted) {
    entry->second.label = std::string(label);
    entry->second.operation_class = operation_class;
    entry->second.admitted_at = std::chrono::steady_clock::now();
  }
  ++entry->second.count;
  return OperationAdmission(this, std::string(key));
}

void OperationRegistry::release(const std::string& key) {
  std::lock_guard lock(admission_mutex_);
  auto entry = admitted_.find(key);
  if (entry != admitted_.end() && --entry->second.count == 0) admitted_.erase(entry);
}

std::size_t OperationRegistry::admitted_count() const {
  std::lock_guard lock(admission_mutex_);
  return admitted_.size();
}

bool OperationRegistry::is_idle() const {
  std::lock_guard lock(admission_mutex_);
  return admitted_.empty() && !renderer_recovery_ && lifecycle_ == CloseLifecycle::Open;
}

CloseLifecycle OperationRegistry::close_lifecycle() const {
  std::lock_guard lock(admission_mutex_);
  return lifecycle_;
}

void OperationRegistry::set_close_lifecycle(CloseLifecycle lifecycle) {
  std::lock_guard lock(admission_mutex_);
  lifecycle_ = lifecycle;
}

bool OperationRegistry::update_installing() const {
  std::lock_guard lock(admission_mutex_);
  return update_installing_;
}

bool OperationRegistry::begin_update_install() {
  std::lock_guard lock(admission_mutex_);
  if (!admitted_.empty() || renderer_recovery_ || lifecycle_ != CloseLifecycle::Open ||
      update_installing_) {
    return false;
  }
  update_installing_ = true;
  return true;
}

void OperationRegistry::end_update_install() {
  std::lock_guard lock(admission_mutex_);
  update_installing_ = false;
}

void OperationRegistry::set_renderer_recovery(bool active) {
  std::lock_guard lock(admission_mutex_);
  renderer_recovery_ = active;
}

std::expected<OperationAdmission, std::string> acquire_operation_admission(
    OperationRegistry& registry, std::string_view key, std::string_view label, int operation_class) {
  auto admission = registry.admit(key, label, operation_class);
  if (!admission) return std::unexpected(std::string(describe_admission_refusal(admission.error())));
  return std::move(*admission);
}

}  // namespace tx::operations
