#include "config/vault_commands.h"

#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <vector>

#include "config/secret_vault_state.h"
#include "config/store_lock.h"
#include "config/vault_records.h"
#include "core/call.h"

namespace tx::config {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMinimumPasswordScalars = 8;

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

std::optional<SecretText> optional_secret_arg(const core::Call& call, std::string_view key) {
  auto text = call.optional_arg<std::string>(key);
  if (!text) return std::nullopt;
  return std::optional<SecretText>(std::in_place, std::move(*text));
}

// The unlocked vault is not proof of who sits at the keyboard: changing or
// removing it asks for the master password again, checked against the held
// key so the check does not depend on the file.
void check_held_password(const std::optional<SecretText>& password, const UnlockedVault& vault) {
  if (!password) throw CommandError("Current master password is required");
  const SecretBytes key = value_or_fail(derive_vault_key(password->get(), vault.salt));
  if (!same_secret_bytes(key.bytes(), vault.key.bytes())) {
    throw CommandError(std::string(kWrongMasterPassword));
  }
}

// A locked vault's secrets, opened with the password the caller gave.
SecretMap open_with_current_password(const std::optional<SecretText>& password,
                                     const VaultFile& file) {
  if (!password) throw CommandError("Current master password is required");
  UnlockedVault opened = value_or_fail(open_vault(password->get(), file));
  return std::move(opened.secrets);
}

Result<void> delete_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return fail_errno(errno, path.string());
  return {};
}

void reply_status(core::Call& call, bool configured, bool unlocked, std::uint64_t count) {
  call.reply(VaultStatus{configured, unlocked, count});
}

const char* const kLockedText = "Secret vault is locked";
const char* const kNotConfiguredText = "Secret vault is not configured";

// Other processes may hold the same vault open. Every change holds
// "secrets.vault.json.lock" beside the primary vault file from reading the
// file to replacing it, so no process writes from a stale copy.
ConfigLockFile take_vault_lock(const VaultLocator& locator) {
  return value_or_fail(acquire_config_lock(value_or_fail(primary_vault_file_path(locator))));
}

// Brings the held vault up to the file on disk when another process has
// replaced it since this one last read or wrote it. The held key must open
// that file; when it no longer does, the master password was changed
// elsewhere, and this process's vault locks.
void catch_up_with(SecretVaultState::Access& access, const MarkedVaultFile& on_disk) {
  if (access.seen() == on_disk.mark) return;
  auto secrets = open_vault_with_key(access.vault()->key.bytes(), on_disk.file);
  if (!secrets) {
    if (secrets.error().kind() == ErrorKind::Denied) access.forget();
    throw CommandError(secrets.error().text());
  }
  wipe_secrets(access.vault()->secrets);
  access.vault()->secrets = std::move(*secrets);
  access.seen() = on_disk.mark;
}

void seal_and_write(SecretVaultState::Access& access, const VaultLocator& locator) {
  const UnlockedVault& vault = *access.vault();
  const VaultFile file = value_or_fail(seal_vault(vault.key.bytes(), vault.salt, vault.secrets));
  access.seen() = value_or_fail(write_vault_file(locator, file));
}

// One change of the held secrets, written under the vault's lock onto what
// is on disk. It is made to the held secrets first, so that it stays held
// when the lock or the write fails, and made again after catching up.
template <class Change>
void write_change(SecretVaultState::Access& access, const VaultLocator& locator, Change change) {
  change(access.vault()->secrets);
  const ConfigLockFile lock_file = take_vault_lock(locator);
  const auto on_disk = value_or_fail(read_marked_vault_file(locator));
  if (!on_disk) {
    // Cleared elsewhere: writing the held secrets back would revive what
    // the user removed.
    access.forget();
    throw CommandError(kNotConfiguredText);
  }
  catch_up_with(access, *on_disk);
  change(access.vault()->secrets);
  seal_and_write(access, locator);
}

}  // namespace

void handle_get_secret_vault_status(core::Call& call) {
  auto& state = call.state<SecretVaultState>();
  auto access = state.access();
  const fs::path path = value_or_fail(vault_file_path(state.locator(call.app())));
  const auto& vault = access.vault();
  reply_status(call, vault_entry_exists(path), vault.has_value(),
               vault ? vault->secrets.size() : 0);
}

void handle_unlock_secret_vault(core::Call& call) {
  const SecretText password(call.arg<std::string>("password"));
  auto& state = call.state<SecretVaultState>();
  // Reading and the key derivation run without the lock; a refusal leaves
  // whatever the state held.
  auto file = value_or_fail(read_marked_vault_file(state.locator(call.app())));
  if (!file) throw CommandError(kNotConfiguredText);
  UnlockedVault opened = value_or_fail(open_vault(password.get(), file->file));
  const std::size_t count = opened.secrets.size();
  state.access().hold(std::move(opened), std::move(file->mark));
  reply_status(call, true, true, count);
}

void handle_configure_secret_vault(core::Call& call) {
  const SecretText new_password(call.arg<std::string>("newPassword"));
  const auto current_password = optional_secret_arg(call, "currentPassword");
  // Surrounding white space does not count towards the length; the key is
  // still derived from the password exactly as typed.
  if (count_scalars(trim_white_space(new_password.get())) < kMinimumPasswordScalars) {
    throw CommandError("Master password must be at least 8 characters");
  }
  auto& state = call.state<SecretVaultState>();
  const VaultLocator locator = state.locator(call.app());

  // Both held to the end, so a secret stored meanwhile, in this process or
  // another, cannot be lost when the new vault replaces the old one.
  auto access = state.access();
  const ConfigLockFile lock_file = take_vault_lock(locator);
  const auto on_disk = value_or_fail(read_marked_vault_file(locator));
  // Built up in place so that the carried secrets are wiped on every failure.
  UnlockedVault next;
  if (on_disk) {
    if (access.unlocked()) {
      catch_up_with(access, *on_disk);
      check_held_password(current_password, *access.vault());
      next.secrets = access.vault()->secrets;
    } else {
      next.secrets = open_with_current_password(current_password, on_disk->file);
    }
  }
  next.salt = random_bytes(kVaultSaltBytes);
  const Bytes nonce = random_bytes(kVaultNonceBytes);
  next.key = value_or_fail(derive_vault_key(new_password.get(), next.salt));
  const VaultFile sealed =
      value_or_fail(seal_vault_with_nonce(next.key.bytes(), next.salt, next.secrets, nonce));
  VaultFileMark written = value_or_fail(write_vault_file(locator, sealed));
  const std::size_t count = next.secrets.size();
  access.hold(std::move(next), std::move(written));
  reply_status(call, true, true, count);
}

void handle_lock_secret_vault(core::Call& call) {
  auto& state = call.state<SecretVaultState>();
  const fs::path path = value_or_fail(vault_file_path(state.locator(call.app())));
  const bool configured = vault_entry_exists(path);
  state.access().forget();
  reply_status(call, configured, false, 0);
}

void handle_clear_secret_vault(core::Call& call) {
  const auto current_password = optional_secret_arg(call, "currentPassword");
  auto& state = call.state<SecretVaultState>();
  const VaultLocator locator = state.locator(call.app());
  const fs::path path = value_or_fail(vault_file_path(locator));
  auto access = state.access();
  const ConfigLockFile lock_file = take_vault_lock(locator);
  if (vault_entry_exists(path)) {
    if (access.unlocked()) {
      // A file that cannot be read is cleared all the same, as an unlocked
      // vault never needed it.
      if (const auto on_disk = read_marked_vault_file(locator); on_disk && *on_disk) {
        catch_up_with(access, **on_disk);
      }
      check_held_password(current_password, *access.vault());
    } else {
      if (!current_password) throw CommandError("Current master password is required");
      const auto file = value_or_fail(read_vault_file(locator));
      if (!file) throw CommandError(kNotConfiguredText);
      SecretMap opened = open_with_current_password(current_password, *file);
      wipe_secrets(opened);
    }
    value_or_fail(delete_file(path));
  }
  // Both places are cleared, so no older copy reappears once this one is gone.
  const fs::path primary = value_or_fail(primary_vault_file_path(locator));
  const fs::path legacy = value_or_fail(legacy_vault_file_path(locator));
  for (const fs::path& other : {primary, legacy}) {
    if (other != path && vault_entry_exists(other)) value_or_fail(delete_file(other));
  }
  // A killed writer's temporary may hold a whole vault that the old password opens.
  remove_vault_leftovers(primary);
  access.forget();
  reply_status(call, false, false, 0);
}

void handle_store_secret(core::Call& call) {
  const auto key = call.arg<std::string>("key");
  SecretText value(call.arg<std::string>("value"));
  auto& state = call.state<SecretVaultState>();
  const VaultLocator locator = state.locator(call.app());
  auto access = state.access();
  if (!access.unlocked()) throw CommandError(kLockedText);
  // The change stays held even when the write below fails; the next
  // successful write stores it.
  write_change(access, locator, [&](SecretMap& secrets) {
    if (auto found = secrets.find(key); found != secrets.end()) wipe_text(found->second);
    secrets.insert_or_assign(key, value.get());
  });
  call.reply_null();
}

void handle_load_secret(core::Call& call) {
  const auto key = call.arg<std::string>("key");
  auto& state = call.state<SecretVaultState>();
  auto access = state.access();
  if (!access.unlocked()) throw CommandError(kLockedText);
  const auto& secrets = access.vault()->secrets;
  const auto found = secrets.find(key);
  if (found == secrets.end()) {
    call.reply_null();
    return;
  }
  call.reply(found->second);
}

void handle_list_secret_keys(core::Call& call) {
  const auto prefix = call.optional_arg<std::string>("prefix").value_or(std::string());
  auto& state = call.state<SecretVaultState>();
  auto access = state.access();
  if (!access.unlocked()) throw CommandError(kLockedText);
  // The map is ordered by bytes, so the keys with a prefix are one run.
  const auto& secrets = access.vault()->secrets;
  std::vector<std::string> keys;
  for (auto it = secrets.lower_bound(prefix); it != secrets.end() && it->first.starts_with(prefix);
       ++it) {
    keys.push_back(it->first);
  }
  call.reply(keys);
}

void handle_delete_secret(core::Call& call) {
  const auto key = call.arg<std::string>("key");
  auto& state = call.state<SecretVaultState>();
  const VaultLocator locator = state.locator(call.app());
  auto access = state.access();
  if (!access.unlocked()) throw CommandError(kLockedText);
  // Rewritten even when nothing was removed: every write gets a new nonce.
  write_change(access, locator, [&](SecretMap& secrets) {
    if (auto found = secrets.find(key); found != secrets.end()) {
      wipe_text(found->second);
      secrets.erase(found);
    }
  });
  call.reply_null();
}

}  // namespace tx::config
