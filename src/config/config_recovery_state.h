// The stores that need a decision from the user, held in memory only: one
// issue per store key, forgotten when the process ends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_recovery_records.h"
#include "config/store_lock.h"

namespace tx::config {

inline constexpr std::string_view kRecoveryUnavailable = "Configuration recovery unavailable";

class ConfigRecoveryState {
 public:
  // The issues while the state's lock is held.
  class Locked {
   public:
    // Records {key, recovered, temporary false} unless the key has an issue:
    // an existing issue only changes through the user's decision.
    void record_if_absent(std::string_view key, bool recovered);
    ConfigRecoveryIssue* find(std::string_view key);
    void remove(std::string_view key);
    std::vector<ConfigRecoveryIssue> list() const;

   private:
    friend class ConfigRecoveryState;
    Locked(BreakableMutex::Guard guard,
           std::map<std::string, ConfigRecoveryIssue, std::less<>>& issues)
        : guard_(std::move(guard)), issues_(&issues) {}

    BreakableMutex::Guard guard_;
    std::map<std::string, ConfigRecoveryIssue, std::less<>>* issues_;
  };

  // Nothing when the lock is broken.
  std::optional<Locked> lock();

 private:
  BreakableMutex mutex_;
  std::map<std::string, ConfigRecoveryIssue, std::less<>> issues_;
};

}  // namespace tx::config
