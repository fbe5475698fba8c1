// The notification-area icon follows the panel's theme: a light folder
// glyph on a dark panel, a dark-outlined one on a light panel. The theme is
// the desktop portal's "org.freedesktop.appearance" "color-scheme": only 2
// ("prefer light") counts as light; anything else, or no portal, is dark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "shell/shell_types.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tx::desktop {

enum class TrayTheme { Dark, Light };

TrayTheme tray_theme_for_color_scheme(std::optional<std::uint32_t> color_scheme);

// The 64 x 64 glyph for the theme, named "dark" (for a dark panel) or
// "light" (for a light panel).
shell::TrayImage tray_glyph(TrayTheme theme);

// The portal's colour scheme, read at start and followed while it runs.
// Main thread: changes arrive on its context.
class ColorSchemeMonitor {
 public:
  using ChangeHandler = std::function<void(TrayTheme)>;

  // Unsupported without a session bus (DBUS_SESSION_BUS_ADDRESS) or portal.
  static Result<std::unique_ptr<ColorSchemeMonitor>> connect(ChangeHandler on_change);
  ~ColorSchemeMonitor();
  ColorSchemeMonitor(const ColorSchemeMonitor&) = delete;
  ColorSchemeMonitor& operator=(const ColorSchemeMonitor&) = delete;

  TrayTheme theme() const { return theme_; }

 private:
  ColorSchemeMonitor(GDBusConnection* bus, std::string portal_owner, ChangeHandler on_change);
  void on_setting_changed(std::string_view sender, std::optional<std::uint32_t> value);

  GDBusConnection* bus_;
  std::string portal_owner_;
  ChangeHandler on_change_;
  TrayTheme theme_ = TrayTheme::Dark;
  unsigned subscription_ = 0;
};

}  // namespace tx::desktop
