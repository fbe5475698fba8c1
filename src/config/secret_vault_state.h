// The unlocked vault of this run: empty (locked) at start-up, and nothing of
// it outlives the process.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "config/vault_file.h"

namespace tx::core {
class App;
}

namespace tx::config {

class SecretVaultState {
 public:
  // executable_path stands in for the running executable when looking for a
  // vault beside it (tests, and hosts that know better than /proc).
  explicit SecretVaultState(std::optional<std::filesystem::path> executable_path = std::nullopt)
      : executable_path_(std::move(executable_path)) {}
  SecretVaultState(const SecretVaultState&) = delete;
  SecretVaultState& operator=(const SecretVaultState&) = delete;

  // The held record while the lock is held; empty means locked.
  class Access {
   public:
    explicit Access(SecretVaultState& state) : lock_(state.mutex_), vault_(state.vault_) {}
    std::optional<UnlockedVault>& vault() { return vault_; }
    bool unlocked() const { return vault_.has_value(); }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<UnlockedVault>& vault_;
  };
  Access access() { return Access(*this); }

  // Where this call looks for the vault file.
  VaultLocator locator(const core::App& app) const;

 private:
  std::optional<std::filesystem::path> executable_path_;
  std::mutex mutex_;
  std::optional<UnlockedVault> vault_;
};

}  // namespace tx::config
