#include "desktop/session_end.h"

#include "desktop/private_bus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace tx::desktop {
namespace {

constexpr const char* kLoginService = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kWho = "Tarvex";
// Why the application delays every shutdown a moment.
constexpr const char* kDelayWhy = "Tarvex saves its session before the system shuts down.";
// How often the block lock is brought in line with the work that runs.
constexpr unsigned kBlockRefreshSeconds = 1;
// The calls run on the main thread: a login manager that hangs must not
// freeze the windows.
constexpr int kLoginCallTimeoutMs = 1000;

void close_lock(int& fd) {
  if (fd < 0) return;
  close(fd);
  fd = -1;
}

}  // namespace

Result<std::unique_ptr<SessionEndInhibitor>> SessionEndInhibitor::connect(std::string reason,
                                                                           SessionEndHooks hooks) {
  GDBusConnection* bus = TX_TRY(connect_private_bus(G_BUS_TYPE_SYSTEM));
  std::unique_ptr<SessionEndInhibitor> inhibitor(
      new SessionEndInhibitor(bus, std::move(reason), std::move(hooks)));
  inhibitor->delay_fd_ = inhibitor->take_lock("delay", kDelayWhy);
  inhibitor->refresh();
  return inhibitor;
}

SessionEndInhibitor::SessionEndInhibitor(GDBusConnection* bus, std::string reason,
                                         SessionEndHooks hooks)
    : bus_(bus), reason_(std::move(reason)), hooks_(std::move(hooks)) {
  manager_owner_ = bus_name_owner(bus_, kLoginService);
  owner_watch_ = g_bus_watch_name_on_connection(
      bus_, kLoginService, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char* owner, gpointer self) {
        static_cast<SessionEndInhibitor*>(self)->manager_owner_ = owner;
      },
      [](GDBusConnection*, const char*, gpointer self) {
        static_cast<SessionEndInhibitor*>(self)->manager_owner_.clear();
      },
      this, nullptr);
  // Any peer may send a signal of this name; the handler checks the sender
  // against the login manager's unique name.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kLoginManager, "PrepareForShutdown", kLoginPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char*, const char*,
         GVariant* parameters, gpointer self) {
        gboolean starting = FALSE;
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        g_variant_get(parameters, "(b)", &starting);
        static_cast<SessionEndInhibitor*>(self)->on_prepare_for_shutdown(
            sender != nullptr ? sender : "", starting != FALSE);
      },
      this, nullptr);
  refresh_source_ = every_seconds(
      kBlockRefreshSeconds, [](void* self) { static_cast<SessionEndInhibitor*>(self)->refresh(); },
      this);
}

SessionEndInhibitor::~SessionEndInhibitor() {
  if (refresh_source_ != 0) g_source_remove(refresh_source_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  if (owner_watch_ != 0) g_bus_unwatch_name(owner_watch_);
  close_lock(block_fd_);
  close_lock(delay_fd_);
  close_private_bus(bus_);
}

void SessionEndInhibitor::refresh() {
  if (hooks_.work_active && hooks_.work_active()) {
    if (block_fd_ < 0) block_fd_ = take_lock("block", reason_);
  } else {
    close_lock(block_fd_);
  }
}

int SessionEndInhibitor::take_lock(const char* mode, const std::string& why) {
  GUnixFDList* fds = nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus_, kLoginService, kLoginPath, kLoginManager, "Inhibit",
      g_variant_new("(ssss)", "shutdown", kWho, why.c_str(), mode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kLoginCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    // Refused or no login manager: the session simply ends without waiting.
    g_clear_error(&error);
    return -1;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr) {
    fd = g_unix_fd_list_get(fds, index, nullptr);
    g_object_unref(fds);
  }
  return fd;
}

void SessionEndInhibitor::on_prepare_for_shutdown(std::string_view sender, bool starting) {
  if (manager_owner_.empty() || sender != manager_owner_) return;
  if (!starting) {
    // A cancelled shutdown: the next one must wait for us again.
    if (delay_fd_ < 0) delay_fd_ = take_lock("delay", kDelayWhy);
    return;
  }
  if (hooks_.session_ending) hooks_.session_ending();
  // No lock once the session ends.
  if (refresh_source_ != 0) {
    g_source_remove(refresh_source_);
    refresh_source_ = 0;
  }
  close_lock(block_fd_);
  close_lock(delay_fd_);
}

}  // namespace tx::desktop
