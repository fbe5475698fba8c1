// The notification-area icon through the StatusNotifier protocol
// (libayatana-appindicator). Without a tray host the library falls back to
// an icon nobody may see, so nothing may depend on it to reach the windows.
// Main thread only.
#pragma once

#include <string>

#include "shell/gtk/gobject_ptr.h"
#include "shell/shell_types.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace tx::shell::gtk {

// Whether any host can show the icon now: a StatusNotifier watcher on the
// session bus, or an XEmbed tray manager on the X screen. Main thread.
bool notification_area_available();

class TrayIcon {
 public:
  // icon_folder holds "<icon_name>.png", or is empty for a theme icon.
  TrayIcon(TrayIconSpec spec, const std::string& icon_folder, const std::string& icon_name);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows another picture of the icon folder.
  void set_icon(const std::string& icon_name);

  // Whether a tray host has taken the icon.
  bool connected() const { return connected_; }

 private:
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self);
  static void on_item_activated(GtkWidget* item, gpointer self);

  TrayIconSpec spec_;
  bool connected_ = false;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
};

}  // namespace tx::shell::gtk
