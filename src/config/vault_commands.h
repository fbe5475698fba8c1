// The credential vault's commands, all synchronous. They keep the unlocked
// vault in SecretVaultState and touch the file only through vault_file.h.
#pragma once

namespace tx::core {
class Call;
}

namespace tx::config {

void handle_get_secret_vault_status(core::Call& call);
void handle_unlock_secret_vault(core::Call& call);
void handle_configure_secret_vault(core::Call& call);
void handle_lock_secret_vault(core::Call& call);
void handle_clear_secret_vault(core::Call& call);
void handle_store_secret(core::Call& call);
void handle_load_secret(core::Call& call);
void handle_list_secret_keys(core::Call& call);
void handle_delete_secret(core::Call& call);

}  // namespace tx::config
