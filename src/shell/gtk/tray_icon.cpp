/*
 * Finds out whether anything on the desktop can host a tray icon, and builds an application
 * indicator with a menu made from the spec's entries. Each menu item carries its entry's id as
 * object data, so an activation goes from the GTK signal to that id and on to the spec's on_menu
 * callback. The signal handlers hold a raw pointer to the TrayIcon, which therefore disconnects
 * them before it goes away.
 */
#include "shell/gtk/tray_icon.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace tx::shell::gtk {
namespace {

const char* entry_id_of(GtkWidget* item) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tx-entry-id"));
}

bool status_notifier_watcher_present() {
  // Only an existing bus is asked: connecting must not start a bus daemon.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The bus daemon itself answers this, so asking does not start a watcher. The call blocks the
  // calling thread, for 500 ms at most.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  // Under Wayland the default display is not an X11 one, and the X calls below would not be valid
  // on it.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  // A tray manager owns one selection per X screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(
                                          display, selection.c_str())) != None;
}

}  // namespace

bool notification_area_available() {
  return status_notifier_watcher_present() || xembed_tray_present();
}

TrayIcon::TrayIcon(TrayIconSpec spec, const std::string& icon_folder, const std::string& icon_name)
    : spec_(std::move(spec)) {
  const std::string id = spec_.id.empty() ? std::string("tarvex") : spec_.id;
  indicator_ = GObjectPtr<AppIndicator>::adopt(app_indicator_new(
      id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  if (!icon_folder.empty()) app_indicator_set_icon_theme_path(indicator_.get(), icon_folder.c_str());
  app_indicator_set_title(indicator_.get(), spec_.tooltip.c_str());

  // A new menu starts with a floating reference; sinking it gives menu_ a full one to adopt.
  menu_ = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  GtkWidget* first_item = nullptr;
  for (const TrayMenuEntry& entry : spec_.menu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    // The item owns this copy of the id and frees it with itself.
    g_object_set_data_full(G_OBJECT(item), "tx-entry-id", g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), item);
    if (!first_item) first_item = item;
  }
  // The protocol has no primary activation (a click opens the menu); a
  // middle click activates the first entry, which is the "open" entry.
  if (first_item) app_indicator_set_secondary_activate_target(indicator_.get(), first_item);
  gtk_widget_show_all(menu_.get());
  app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
  g_signal_connect(indicator_.get(), APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(on_connection_changed), this);
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

// Handlers go before the step that could fire them: the indicator's before the status change, the
// items' before the menu is destroyed. Neither can then call into a half-destroyed object.
TrayIcon::~TrayIcon() {
  g_signal_handlers_disconnect_by_data(indicator_.get(), this);
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu_.get()));
  for (GList* item = items; item; item = item->next)
    g_signal_handlers_disconnect_by_data(item->data, this);
  // Only the list belongs to us; the items in it belong to the menu.
  g_list_free(items);
  gtk_widget_destroy(menu_.get());
}

void TrayIcon::set_icon(const std::string& icon_name) {
  // The tooltip doubles as the icon's description for assistive tools.
  app_indicator_set_icon_full(indicator_.get(), icon_name.c_str(), spec_.tooltip.c_str());
}

void TrayIcon::on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
  static_cast<TrayIcon*>(self)->connected_ = connected != FALSE;
}

void TrayIcon::on_item_activated(GtkWidget* item, gpointer self) {
  auto* tray = static_cast<TrayIcon*>(self);
  const char* id = entry_id_of(item);
  if (!id) return;
  if (tray->spec_.on_menu) tray->spec_.on_menu(id);
}

}  // namespace tx::shell::gtk
