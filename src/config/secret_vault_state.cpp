/*
 * Builds a vault locator from the configuration directory and an executable path, preferring the
 * path given at construction over the running one.
 */
#include "config/secret_vault_state.h"

#include "config/config_store.h"

namespace tx::config {

VaultLocator SecretVaultState::locator(const core::App& app) const {
  VaultLocator locator{app_config_dir(app), std::filesystem::path()};
  if (executable_path_) {
    locator.executable = *executable_path_;
  } else {
    locator.executable = running_executable_path();
  }
  return locator;
}

}  // namespace tx::config
