// The operation registry's admission state: which long-running mutations are
// under way, and the application-wide switches (closing, update installing,
// renderer recovery) that refuse new ones. Later work adds the control table,
// progress and prompts to this same state.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tx::operations {

enum class CloseLifecycle : std::uint8_t { Open, Closing, Committed, Ended };

enum class OperationAdmissionError : std::uint8_t {
  RendererRecoveryInProgress,
  ApplicationClosing,
  UpdateInstalling,
  RegistryUnavailable,
};

std::string_view describe_admission_refusal(OperationAdmissionError error);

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

class OperationRegistry {
 public:
  struct AdmittedEntry {
    std::string label;  // the kind of work, e.g. "config"
    int operation_class = 0;
    std::size_t count = 0;
    std::chrono::steady_clock::time_point admitted_at;
  };

  // Refusals are tested in this order: unusable registry, closing, update
  // installing, renderer recovery.
  std::expected<OperationAdmission, OperationAdmissionError> admit(std::string_view key,
                                                                   std::string_view label,
                                                                   int operation_class);

  std::size_t admitted_count() const;
  // Nothing admitted, the lifecycle open, no renderer recovery.
  bool is_idle() const;

  CloseLifecycle close_lifecycle() const;
  void set_close_lifecycle(CloseLifecycle lifecycle);

  bool update_installing() const;
  // Sets the flag only when the registry is idle; false otherwise.
  bool begin_update_install();
  void end_update_install();

  void set_renderer_recovery(bool active);

 private:
  friend class OperationAdmission;
  void release(const std::string& key);

  mutable std::mutex admission_mutex_;
  std::map<std::string, AdmittedEntry, std::less<>> admitted_;
  bool renderer_recovery_ = false;
  CloseLifecycle lifecycle_ = CloseLifecycle::Open;
  bool update_installing_ = false;
};

// The registry call every admitted worker makes; the refusal as its text.
std::expected<OperationAdmission, std::string> acquire_operation_admission(
    OperationRegistry& registry, std::string_view key, std::string_view label, int operation_class);

}  // namespace tx::operations
