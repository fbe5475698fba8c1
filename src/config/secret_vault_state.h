// The unlocked vault of this run: empty (locked) at start-up, and nothing of
// it outlives the process. Other processes may share the vault file; the
// held record goes with the mark of the file it was last read from or
// written to, so a change can tell whether another process replaced it.
//
// Lock order: this state's lock, then the vault's lock file.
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
    explicit Access(SecretVaultState& state)
        : lock_(state.mutex_), vault_(state.vault_), seen_(state.seen_) {}
    std::optional<UnlockedVault>& vault() { return vault_; }
    bool unlocked() const { return vault_.has_value(); }
    // The file as the held record last saw it; nothing while locked.
    std::optional<VaultFileMark>& seen() { return seen_; }
    void hold(UnlockedVault vault, std::optional<VaultFileMark> seen) {
      vault_ = std::move(vault);
      seen_ = std::move(seen);
    }
    // Locks the vault: the key, the salt and the secrets go.
    void forget() {
      vault_.reset();
      seen_.reset();
    }

   private:
    std::unique_lock<std::mutex> lock_;
    std::optional<UnlockedVault>& vault_;
    std::optional<VaultFileMark>& seen_;
  };
  Access access() { return Access(*this); }

  // Where this call looks for the vault file.
  VaultLocator locator(const core::App& app) const;

 private:
  std::optional<std::filesystem::path> executable_path_;
  std::mutex mutex_;
  std::optional<UnlockedVault> vault_;
  std::optional<VaultFileMark> seen_;
};

}  // namespace tx::config
