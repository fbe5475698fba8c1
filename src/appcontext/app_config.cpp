#include "appcontext/app_config.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace tx::appcontext {
namespace {

constexpr std::string_view kProductName = "Tarvex";
constexpr std::string_view kVersion = "0.9.60";
// The labels of the maker's web domain, reversed, then the product name as
// one lower-case word.
constexpr std::string_view kIdentifier = "app.tarvex.tarvex";
constexpr std::string_view kDescription = "Modern Orthodox File Manager for Windows 11";
constexpr std::string_view kPackageId = "tarvex";

constexpr std::string_view kDevServerUrl = "http://localhost:1420";
constexpr std::string_view kBuiltContentDir = "web";  // below the source tree's root

// The update client fills the three placeholders when it asks.
constexpr std::string_view kUpdateEndpoint =
    "https://tarvex.app/api/tx-updater/{{target}}/{{arch}}/{{current_version}}";
// Base64 of a minisign public key file; packages must be signed with its
// secret half. The self-update settings default to the same key.
constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IFRhcnZleCB1cGRhdGUga2V5IGlkIDY4NjEyNjNDOTQ4NDZFNUMKUldSY2JvU1VQ"
    "Q1poYUlZYytFTUYvWkd2TUllbndIR3NQZklRZElSbG8wS1E3WVNHZ1VMa29iNVQK";
constexpr std::string_view kInstallMode = "passive";
// The plugin catalog service: the update endpoint's origin, scheme and host
// only. Built in: no setting or variable may point the catalog elsewhere.
constexpr std::string_view kCatalogBaseUrl = "https://tarvex.app";

struct BuiltInDirective {
  std::string_view name;
  std::string_view sources;  // separated by single spaces
};

// WebKitGTK reaches a custom scheme under that scheme itself, so the one
// origin of "asset" content is "asset://localhost" (already within "asset:";
// named for the same reading as the other sources).
constexpr std::array<BuiltInDirective, 6> kPolicy{{
    {"default-src", "'self'"},
    {"connect-src",
     "'self' https://tarvex.app https://artwork.tarvex.app https://lyrics.tarvex.app "
     "https://tiles.tarvex.app"},
    {"worker-src", "'self'"},
    {"img-src", "'self' asset: asset://localhost https: data: blob:"},
    {"media-src", "'self' asset: asset://localhost data: blob:"},
    {"style-src", "'self' 'unsafe-inline'"},
}};

constexpr std::array<std::string_view, 5> kBundleIcons{
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
    "icons/icon.ico"};

std::string policy_text() {
  std::string text;
  for (const BuiltInDirective& directive : kPolicy) {
    if (!text.empty()) text += "; ";
    text += fmt::format("{} {}", directive.name, directive.sources);
  }
  return text;
}

WindowDefinition main_window_definition() {
  WindowDefinition window;
  window.label = "main";
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1200;
  window.height = 800;
  window.min_width = 800;
  window.min_height = 600;
  window.center = true;
  window.visible = false;       // the page shows it once it is ready
  window.decorations = false;   // the page draws its own title bar
  window.transparent = true;
  return window;
}

nlohmann::json updater_settings() {
  return {
      {"endpoints", nlohmann::json::array({kUpdateEndpoint})},
      {"pubkey", kUpdatePublicKey},
      {"windows", {{"installMode", kInstallMode}}},
  };
}

bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool is_absolute_url(std::string_view text) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return false;
  }
  const std::string_view rest = text.substr(colon + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (authority.empty()) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

const WindowDefinition& ApplicationConfig::main_window() const {
  for (const WindowDefinition& window : windows) {
    if (window.label == "main") return window;
  }
  throw std::logic_error("the configuration has no main window");
}

ApplicationConfig build_application_config() {
  ApplicationConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window_definition());
  config.content_security_policy = policy_text();
  if (!is_absolute_url(kDevServerUrl)) {
    throw std::runtime_error(fmt::format("Invalid development server address: {}", kDevServerUrl));
  }
  config.dev_server_url = std::string(kDevServerUrl);
  config.built_content_dir = std::filesystem::path(kBuiltContentDir);
  config.bundle_icons.assign(kBundleIcons.begin(), kBundleIcons.end());
  config.plugin_settings.emplace("updater", updater_settings());
  return config;
}

std::string_view catalog_base_url() { return kCatalogBaseUrl; }

std::string_view application_version() { return kVersion; }

PackageInformation build_package_information() {
  const auto version = parse_semantic_version(kVersion);
  if (!version) throw std::runtime_error(fmt::format("Invalid package version: {}", kVersion));
  return PackageInformation{
      .name = std::string(kProductName),
      .version = *version,
      .short_name = std::string(kProductName.substr(0, kProductName.find(' '))),
      .description = std::string(kDescription),
      .package_id = std::string(kPackageId),
  };
}

}  // namespace tx::appcontext
