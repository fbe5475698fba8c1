#include "config/secret_vault_state.h"

#include "core/app.h"

namespace tx::config {

VaultLocator SecretVaultState::locator(const core::App& app) const {
  VaultLocator locator{app.config_dir(), std::filesystem::path()};
  if (executable_path_) {
    locator.executable = *executable_path_;
  } else {
    locator.executable = running_executable_path();
  }
  return locator;
}

}  // namespace tx::config
