// The record of one install transaction ("transaction.json" in its folder):
// how far it has come, whether it replaces an installed plugin, and which
// process staged it. It is rewritten at each step through a new file beside
// it, flushed and renamed over the published one, so a crash leaves one
// complete marker. Earlier versions staged it as "transaction.tmp", which a
// crash could leave alone; the reader still takes that one.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/json.h"

namespace tx::plugins {

enum class PluginTransactionState { Staged, BackupCreated, Committed };

struct PluginTransactionMarker {
  std::string transaction_id;
  std::string plugin_id;
  PluginTransactionState state = PluginTransactionState::Staged;
  bool had_existing = false;
  std::optional<std::string> session_id;
  friend bool operator==(const PluginTransactionMarker&, const PluginTransactionMarker&) = default;
};

inline constexpr std::string_view kMarkerFileName = "transaction.json";
inline constexpr std::string_view kMarkerTempFileName = "transaction.tmp";

// Writes the marker beside "transaction.json", flushes it, renames it over
// "transaction.json" and flushes the folder. Failures name the step and
// "transaction.tmp" ("Create transaction marker '{}': {}", "Write", "Sync",
// "Publish transaction marker '{}' -> '{}': {}").
Result<void> write_transaction_marker(const std::filesystem::path& transaction, const PluginTransactionMarker& marker);

// "transaction.json", or "transaction.tmp" when the published file is
// missing; checks that it names its own folder and a valid plugin id.
Result<PluginTransactionMarker> read_transaction_marker(const std::filesystem::path& transaction);

// "{pid}-{nanoseconds since 1970}", fixed for the life of the process (a
// forked child is a process of its own and gets its own).
const std::string& install_session_id();

}  // namespace tx::plugins

template <>
struct tx::json::EnumTraits<tx::plugins::PluginTransactionState> {
  static constexpr std::array names{std::string_view{"staged"}, std::string_view{"backupCreated"},
                                    std::string_view{"committed"}};
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginTransactionMarker> {
  using R = tx::plugins::PluginTransactionMarker;
  static constexpr std::string_view name = "PluginTransactionMarker";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("transaction_id", &R::transaction_id),
      required("plugin_id", &R::plugin_id),
      required("state", &R::state),
      required("had_existing", &R::had_existing),
      defaulted("session_id", &R::session_id),
  };
};
