// The credential vault's state as its commands answer it. It carries no
// secret and nothing from which one could be derived.
#pragma once

#include <cstdint>
#include <string>

#include "json/json.h"

namespace tx::config {

struct VaultStatus {
  bool is_configured = false;  // the vault file exists
  bool is_unlocked = false;
  std::uint64_t secret_count = 0;  // 0 while locked
};

}  // namespace tx::config

template <>
struct tx::json::RecordTraits<tx::config::VaultStatus> {
  using R = tx::config::VaultStatus;
  static constexpr std::string_view name = "VaultStatus";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("isConfigured", &R::is_configured),
      required("isUnlocked", &R::is_unlocked),
      required("secretCount", &R::secret_count),
  };
};

namespace tx::config {

// The whole reply body of each vault command.
inline std::string serialize_vault_status(const VaultStatus& status) {
  return json::to_text(status);
}

}  // namespace tx::config
