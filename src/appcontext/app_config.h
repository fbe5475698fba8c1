// The application's built-in configuration and package information: its
// identity, the main window, the web content's policy and location, the
// packaging icons and the update client's settings. Every value is a
// constant of the program; nothing is read while it is built.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appcontext/semantic_version.h"

namespace tx::appcontext {

// A window the shell opens from its definition. Member initialisers are what
// a definition holds for a key it leaves out; the shell's key for each
// member is in its comment. Sizes and positions are logical pixels.
struct WindowDefinition {
  std::string label = "main";         // "label"
  bool create = true;                 // "create": opened at start-up
  std::string url = "index.html";     // "url": a page of the application's own content
  std::string title;                  // "title"
  double width = 800;                 // "width"
  double height = 600;                // "height"
  std::optional<double> min_width;    // "minWidth"
  std::optional<double> min_height;   // "minHeight"
  std::optional<double> max_width;    // "maxWidth"
  std::optional<double> max_height;   // "maxHeight"
  std::optional<double> x;            // "x"
  std::optional<double> y;            // "y"
  bool center = false;                // "center"
  bool visible = true;                // "visible"
  bool decorations = true;            // "decorations": system frame and title bar
  bool transparent = false;           // "transparent"
  bool resizable = true;              // "resizable"
  bool maximizable = true;            // "maximizable"
  bool minimizable = true;            // "minimizable"
  bool closable = true;               // "closable"
  bool fullscreen = false;            // "fullscreen"
  bool maximized = false;             // "maximized"
  bool focus = true;                  // "focus"
  bool focusable = true;              // "focusable"
  bool shadow = true;                 // "shadow"
  bool drag_drop_enabled = true;      // "dragDropEnabled"
  bool always_on_top = false;         // "alwaysOnTop"
  bool always_on_bottom = false;      // "alwaysOnBottom"
  bool visible_on_all_workspaces = false;  // "visibleOnAllWorkspaces"
  bool skip_taskbar = false;          // "skipTaskbar"
  bool content_protected = false;     // "contentProtected"
  bool incognito = false;             // "incognito"
  bool javascript_disabled = false;   // "javascriptDisabled"
  bool zoom_hotkeys_enabled = false;  // "zoomHotkeysEnabled"
  bool browser_extensions_enabled = false;  // "browserExtensionsEnabled"
  bool use_https_scheme = false;      // "useHttpsScheme"
  bool hidden_title = false;          // "hiddenTitle"
  bool accept_first_mouse = false;    // "acceptFirstMouse"
  bool disable_input_accessory_view = false;  // "disableInputAccessoryView"
  bool allow_link_preview = true;     // "allowLinkPreview"
  std::string scroll_bar_style = "default";  // "scrollBarStyle"

  friend bool operator==(const WindowDefinition&, const WindowDefinition&) = default;
};

struct ApplicationConfig {
  std::optional<std::string> product_name;
  std::optional<std::string> version;
  std::string identifier;  // reverse-domain
  std::vector<WindowDefinition> windows;
  std::optional<std::string> content_security_policy;
  std::optional<std::string> dev_server_url;  // an absolute URL
  std::optional<std::filesystem::path> built_content_dir;
  std::vector<std::string> bundle_icons;
  std::map<std::string, nlohmann::json> plugin_settings;

  // The definition labelled "main"; the configuration always has it.
  const WindowDefinition& main_window() const;
};

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string short_name;
  std::string description;
  std::string package_id;
};

// Throw std::runtime_error when a built-in text does not parse (the
// development-server address, the version); start-up then ends the process.
ApplicationConfig build_application_config();
PackageInformation build_package_information();

// The plugin catalog's base address and the version the catalog compares
// releases with.
std::string_view catalog_base_url();
std::string_view application_version();

// True for "scheme://authority[/…]" with a valid scheme and a non-empty
// authority.
bool is_absolute_url(std::string_view text);

}  // namespace tx::appcontext
