// One configuration store that needed recovery when it was loaded.
#pragma once

#include <string>

#include "json/json.h"

namespace tx::config {

struct ConfigRecoveryIssue {
  std::string key;         // the store's key
  bool recovered = false;  // restored from its last valid backup
  bool temporary = false;  // in use for now, without being saved
};

}  // namespace tx::config

template <>
struct tx::json::RecordTraits<tx::config::ConfigRecoveryIssue> {
  using R = tx::config::ConfigRecoveryIssue;
  static constexpr std::string_view name = "ConfigRecoveryIssue";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("key", &R::key),
      required("recovered", &R::recovered),
      required("temporary", &R::temporary),
  };
};

namespace tx::config {

// Appends one issue; the reply is the JSON array of them.
inline void serialize_config_recovery_issue(std::string& out, const ConfigRecoveryIssue& issue) {
  json::append_text(out, issue);
}

}  // namespace tx::config
