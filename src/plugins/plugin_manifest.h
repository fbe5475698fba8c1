// The manifest of a script plugin ("plugin.json") and its viewer capabilities.
// One reader serves every path a manifest takes: the file's text, a command
// argument, a package check that parsed the file first. The reader checks
// form only; whether an id, a scheme or a permission is acceptable is decided
// by the plugin commands afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::plugins {

struct PluginCapabilities {
  bool readonly = false;
  std::optional<bool> no_stream;
  std::optional<std::string> preferred_view_mode;
  friend bool operator==(const PluginCapabilities&, const PluginCapabilities&) = default;
};

struct PluginManifest {
  std::string id;
  std::string name;
  std::string version;
  std::string author;
  std::string description;
  std::string type;
  std::string entry_point;
  std::optional<std::string> scheme;
  std::optional<std::string> readme;
  std::optional<std::string> icon;
  std::optional<std::string> icon_url;
  std::optional<std::string> path;
  std::optional<bool> show_in_tools_menu;
  std::optional<std::vector<std::string>> shortcuts;
  std::optional<std::uint8_t> plugin_ui_version;
  std::optional<std::string> preferred_location;
  // Kept as the plugin wrote it; a JSON null here means no schema.
  std::optional<json::Value> config_schema;
  std::vector<std::string> permissions;
  std::optional<std::string> min_app_version;
  std::optional<std::vector<std::string>> platforms;
  PluginCapabilities capabilities;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

// Each reads an object by its keys or an array by position, and throws
// json::Error with the codec's text otherwise.
PluginManifest read_plugin_manifest(const json::Value& value);
PluginCapabilities read_plugin_capabilities(const json::Value& value);
// The text of "plugin.json": keys in text order, a repeated key refused, and
// every error ending with where reading stopped.
PluginManifest parse_plugin_manifest(std::string_view text);

// Compact text: every key always present, absent values as null. The plugin
// commands fingerprint this text, so equal manifests give equal bytes.
std::string serialize_plugin_manifest(const PluginManifest& manifest);
std::string serialize_plugin_capabilities(const PluginCapabilities& capabilities);
// The form stored as "plugin.json" of a staged edited plugin: the compact
// form's keys and nulls, indented by two spaces per level.
std::string serialize_plugin_manifest_indented(const PluginManifest& manifest);

// Whether every entry is non-blank (after trimming Unicode white space) and at
// most 100 characters long, counted untrimmed in Unicode scalar values.
bool all_within_length_limit(std::span<const std::string> entries);
// The same measure for one text with limits of its own; `max_bytes` counts
// UTF-8 bytes (npos for none).
bool text_within_limit(std::string_view text, std::size_t max_characters, std::size_t max_bytes, bool blank_allowed);

}  // namespace tx::plugins

template <>
struct tx::json::RecordTraits<tx::plugins::PluginCapabilities> {
  using R = tx::plugins::PluginCapabilities;
  static constexpr std::string_view name = "PluginCapabilities";
  static constexpr bool strict = false;
  // `no_stream` has a default of its own, so an array may stop after
  // `readonly` only to fail at `preferredViewMode`, which has none.
  static constexpr auto fields = std::tuple{
      required("readonly", &R::readonly),
      defaulted("no_stream", &R::no_stream),
      optional("preferredViewMode", &R::preferred_view_mode),
  };
};

template <>
struct tx::json::RecordTraits<tx::plugins::PluginManifest> {
  using R = tx::plugins::PluginManifest;
  static constexpr std::string_view name = "PluginManifest";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("version", &R::version),
      required("author", &R::author),
      required("description", &R::description),
      required("type", &R::type),
      required("entryPoint", &R::entry_point),
      optional("scheme", &R::scheme),
      optional("readme", &R::readme),
      optional("icon", &R::icon),
      optional("iconUrl", &R::icon_url),
      optional("path", &R::path),
      optional("showInToolsMenu", &R::show_in_tools_menu),
      optional("shortcuts", &R::shortcuts),
      optional("pluginUiVersion", &R::plugin_ui_version),
      optional("preferredLocation", &R::preferred_location),
      optional("configSchema", &R::config_schema),
      defaulted("permissions", &R::permissions),
      optional("minAppVersion", &R::min_app_version),
      optional("platforms", &R::platforms),
      required("capabilities", &R::capabilities),
  };
};
