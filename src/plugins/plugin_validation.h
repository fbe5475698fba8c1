// The checks every plugin command applies before it trusts a manifest: the
// id (which also names folders on disk), the location scheme, the code path,
// the version grammar, the permissions the code needs, and whether the
// plugin may go where it would be installed. Plain functions without state;
// a refusal is an Error whose text is the one the interface shows.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "plugins/plugin_manifest.h"

namespace tx::plugins {

// Location schemes of built-in providers, which no plugin may take.
inline constexpr std::array<std::string_view, 7> kBuiltInSchemes = {
    "s3", "mem", "file", "remote", "device", "network", "tx-catalog",
};

inline constexpr std::string_view kInvalidReleaseVersion = "Invalid release version";

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

// "MAJOR.MINOR.PATCH", plain unsigned 64-bit numbers without leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

Result<void> validate_plugin_id(std::string_view id);

// The trimmed, lower-cased scheme, or none when absent or blank (refused for
// the type "filesystem").
Result<std::optional<std::string>> normalize_plugin_scheme(const std::optional<std::string>& scheme,
                                                           std::string_view type);

// The entry point unchanged when it is a contained relative path with "/"
// separators.
Result<std::string> validate_entry_point(std::string_view entry_point);

// Normalizes `scheme` and `permissions` in place; the last step is the
// permission check against `code`.
Result<void> validate_plugin_manifest(PluginManifest& manifest, std::string_view code);

// The permissions the plugin's type, capabilities and code text need, sorted.
std::vector<std::string> required_plugin_permissions(const PluginManifest& manifest, std::string_view code);
// Refuses a manifest whose permissions do not cover what the code needs; an
// empty list takes the needed ones (except the four that must be declared).
Result<void> check_plugin_permissions(PluginManifest& manifest, std::string_view code);

// The system's part of a failure ("{message} (os error {code})") where
// there is one, else its own text.
std::string system_text(const Error& error);

// Reads a file whole as UTF-8 text. Only a regular file is read: a FIFO or a
// device under the name is refused at once, without a wait.
Result<std::string> read_text_file(const std::filesystem::path& file);

// "plugin.json" of `folder`, parsed; the file's or the parser's text alone.
Result<PluginManifest> load_plugin_manifest(const std::filesystem::path& folder);

// Whether a plugin of this id is installed, after refusing a scheme that a
// built-in provider or another installed plugin already serves, or an update
// that would change the installed scheme.
Result<bool> check_install_target(const std::filesystem::path& plugins_folder, const PluginManifest& manifest);

}  // namespace tx::plugins
