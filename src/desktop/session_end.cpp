#include "desktop/session_end.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace tx::desktop {
namespace {

constexpr const char* kLoginService = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Tarvex";
// How often the inhibitor is brought in line with the work that runs.
constexpr unsigned kRefreshSeconds = 1;
// The call runs on the main thread: a login manager that hangs must not
// freeze the windows.
constexpr int kInhibitTimeoutMs = 1000;

// Without a reachable system bus the desktop lacks the facility altogether.
std::unexpected<Error> bus_unavailable(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus failure";
  if (error != nullptr) g_error_free(error);
  return fail_text(ErrorKind::Unsupported, std::move(text));
}

}  // namespace

Result<std::unique_ptr<SessionEndInhibitor>> SessionEndInhibitor::connect(std::string reason,
                                                                           SessionEndHooks hooks) {
  // A connection of our own rather than the shared one: the shared system
  // bus connection ends the process when the bus goes away.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) return bus_unavailable(error);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) return bus_unavailable(error);
  std::unique_ptr<SessionEndInhibitor> inhibitor(
      new SessionEndInhibitor(bus, std::move(reason), std::move(hooks)));
  inhibitor->refresh();
  return inhibitor;
}

SessionEndInhibitor::SessionEndInhibitor(GDBusConnection* bus, std::string reason,
                                         SessionEndHooks hooks)
    : bus_(bus), reason_(std::move(reason)), hooks_(std::move(hooks)) {
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, kLoginService, kLoginManager, "PrepareForShutdown", kLoginPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         gpointer self) {
        gboolean starting = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
          g_variant_get(parameters, "(b)", &starting);
        }
        static_cast<SessionEndInhibitor*>(self)->on_prepare_for_shutdown(starting != FALSE);
      },
      this, nullptr);
  refresh_source_ = g_timeout_add_seconds(
      kRefreshSeconds,
      [](gpointer self) -> gboolean {
        static_cast<SessionEndInhibitor*>(self)->refresh();
        return G_SOURCE_CONTINUE;
      },
      this);
}

SessionEndInhibitor::~SessionEndInhibitor() {
  if (refresh_source_ != 0) g_source_remove(refresh_source_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  release_inhibitor();
  g_object_unref(bus_);
}

void SessionEndInhibitor::refresh() {
  if (hooks_.work_active && hooks_.work_active()) {
    take_inhibitor();
  } else {
    release_inhibitor();
  }
}

void SessionEndInhibitor::take_inhibitor() {
  if (inhibitor_fd_ >= 0) return;
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kLoginService, kLoginPath, kLoginManager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", kWho, reason_.c_str(), "delay"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kInhibitTimeoutMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    // Refused or no login manager: the session simply ends without waiting.
    if (error != nullptr) g_error_free(error);
    return;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  if (fds != nullptr) {
    inhibitor_fd_ = g_unix_fd_list_get(fds, index, nullptr);
    g_object_unref(fds);
  }
}

void SessionEndInhibitor::release_inhibitor() {
  if (inhibitor_fd_ < 0) return;
  close(inhibitor_fd_);
  inhibitor_fd_ = -1;
}

void SessionEndInhibitor::on_prepare_for_shutdown(bool starting) {
  // A cancelled shutdown needs nothing: the next refresh takes the inhibitor
  // again while work runs.
  if (!starting) return;
  if (hooks_.session_ending) hooks_.session_ending();
  release_inhibitor();
  // No new inhibitor once the session ends.
  if (refresh_source_ != 0) {
    g_source_remove(refresh_source_);
    refresh_source_ = 0;
  }
}

}  // namespace tx::desktop
