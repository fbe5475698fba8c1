#include "config/secret_vault_state.h"

#include "core/app.h"

namespace tx::config {

VaultLocator SecretVaultState::locator(const core::App& app) const {
  VaultLocator locator{std::filesystem::path(), std::filesystem::path()};
  if (auto dir = app.config_dir())
    locator.config_dir = std::move(*dir);
  else
    locator.config_dir = std::unexpected(dir.error().text());
  if (executable_path_) {
    locator.executable = *executable_path_;
  } else {
    locator.executable = running_executable_path();
  }
  return locator;
}

}  // namespace tx::config
