/*
 * Chooses the icon's theme from the desktop portal's colour scheme and draws the matching folder
 * glyph in memory. connect opens a private bus, subscribes to the portal's change signals and then
 * reads the current value; later signals pass through on_setting_changed, which calls the handler
 * only when the theme differs from the last one. The read and the signals share unwrap_scheme and
 * tray_theme_for_color_scheme, so both treat a value alike. Once constructed, the monitor owns the
 * bus and closes it at its end.
 */
#include "desktop/tray_theme.h"

#include <gio/gio.h>

#include "desktop/private_bus.h"

namespace tx::desktop {
namespace {

constexpr const char* kSettingsPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kSettingsPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";
constexpr std::uint32_t kPreferLight = 2;
constexpr int kSettingsCallTimeoutMs = 1000;
constexpr int kGlyphSize = 64;

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The portal wraps the value in one variant (ReadOne) or two (Read).
std::optional<std::uint32_t> unwrap_scheme(GVariant* value) {
  // Takes a reference of its own, so that each turn of the loop can release the layer it leaves
  // while the caller's value stays untouched. A 2 wrapped twice takes two turns.
  GVariant* inner = g_variant_ref(value);
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* next = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = next;
  }
  std::optional<std::uint32_t> scheme;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(inner);
  g_variant_unref(inner);
  return scheme;
}

std::optional<std::uint32_t> read_scheme(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kSettingsPortalService, kSettingsPortalPath, kSettingsInterface, "Read",
      g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kSettingsCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply, 0);
  const auto scheme = unwrap_scheme(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return scheme;
}

// A folder: a tab on the upper left and a body below, with a two-pixel
// outline around both.
bool in_folder(int x, int y, int inset) {
  // The tab's lower edge ignores the inset so that its fill runs into the body's: with inset 2 the
  // tab reaches row 20, where the inset body begins. Moved up by 2 it would leave row 19 as an
  // outline across the folder.
  const bool tab = x >= 6 + inset && x <= 28 - inset && y >= 12 + inset && y <= 20;
  const bool body = x >= 6 + inset && x <= 57 - inset && y >= 18 + inset && y <= 53 - inset;
  return tab || body;
}

}  // namespace

TrayTheme tray_theme_for_color_scheme(std::optional<std::uint32_t> color_scheme) {
  return color_scheme == kPreferLight ? TrayTheme::Light : TrayTheme::Dark;
}

shell::TrayImage tray_glyph(TrayTheme theme) {
  // Dark panels get a light folder; light panels a pale folder with a dark
  // outline, so it stands out from either.
  const Rgba outline = theme == TrayTheme::Dark ? Rgba{0xF2, 0xF2, 0xF2, 0xFF}
                                                : Rgba{0x20, 0x24, 0x2A, 0xFF};
  const Rgba fill = theme == TrayTheme::Dark ? Rgba{0xD8, 0xDC, 0xE2, 0xFF}
                                             : Rgba{0xF4, 0xF4, 0xF4, 0xFF};
  shell::TrayImage image{theme == TrayTheme::Dark ? "dark" : "light", kGlyphSize, kGlyphSize, {}};
  image.rgba.assign(std::size_t{kGlyphSize} * kGlyphSize * 4, 0);
  for (int y = 0; y < kGlyphSize; ++y) {
    for (int x = 0; x < kGlyphSize; ++x) {
      if (!in_folder(x, y, 0)) continue;
      // A pixel in the folder but not in its inset copy is outline: at row 30, x = 6 and 7 are
      // outline and x = 8 is fill, written at byte (30 * 64 + 8) * 4 = 7712.
      const Rgba colour = in_folder(x, y, 2) ? fill : outline;
      std::uint8_t* pixel = &image.rgba[(std::size_t(y) * kGlyphSize + std::size_t(x)) * 4];
      pixel[0] = colour.r;
      pixel[1] = colour.g;
      pixel[2] = colour.b;
      pixel[3] = colour.a;
    }
  }
  return image;
}

Result<std::unique_ptr<ColorSchemeMonitor>> ColorSchemeMonitor::connect(ChangeHandler on_change) {
  GDBusConnection* bus = TX_TRY(connect_session_bus());
  std::string owner = bus_name_owner(bus, kSettingsPortalService);
  if (owner.empty()) {
    close_private_bus(bus);
    return fail_text(ErrorKind::Unsupported, "no desktop portal");
  }
  std::unique_ptr<ColorSchemeMonitor> monitor(
      new ColorSchemeMonitor(bus, std::move(owner), std::move(on_change)));
  // The constructor has already subscribed, so a change made during this read still arrives as a
  // signal afterwards.
  monitor->theme_ = tray_theme_for_color_scheme(read_scheme(bus));
  return monitor;
}

ColorSchemeMonitor::ColorSchemeMonitor(GDBusConnection* bus, std::string portal_owner,
                                       ChangeHandler on_change)
    : bus_(bus), portal_owner_(std::move(portal_owner)), on_change_(std::move(on_change)) {
  // No sender is named here, so signals from other bus clients arrive too; on_setting_changed
  // compares the sender with the portal's owner.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kSettingsInterface, "SettingChanged", kSettingsPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char*, const char*,
         GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const char* name_space = nullptr;
        const char* key = nullptr;
        GVariant* value = nullptr;
        // The two strings are borrowed from parameters; the value is a new reference, released
        // below.
        g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
        const bool ours = std::string_view(name_space) == kAppearance &&
                          std::string_view(key) == kColorScheme;
        const auto scheme = ours ? unwrap_scheme(value) : std::nullopt;
        g_variant_unref(value);
        if (ours) {
          static_cast<ColorSchemeMonitor*>(self)->on_setting_changed(sender ? sender : "", scheme);
        }
      },
      this, nullptr);
}

ColorSchemeMonitor::~ColorSchemeMonitor() {
  // The callback holds a bare pointer to this object, so the subscription ends before the object
  // and its bus do.
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  close_private_bus(bus_);
}

void ColorSchemeMonitor::on_setting_changed(std::string_view sender,
                                            std::optional<std::uint32_t> value) {
  if (sender != portal_owner_) return;
  const TrayTheme theme = tray_theme_for_color_scheme(value);
  // A move from 0 to 1 stays Dark and calls nobody.
  if (theme == theme_) return;
  // Stored before the call, so a handler that asks theme() gets the new one.
  theme_ = theme;
  if (on_change_) on_change_(theme);
}

}  // namespace tx::desktop
