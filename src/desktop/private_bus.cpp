/*
 * Opens private D-Bus connections through GLib and turns GLib's error objects and replies into
 * Results and plain strings. The session path checks the environment and then shares the general
 * connect path. A connection handed out belongs to the caller, who ends it with close_private_bus.
 * The name query and the timer stand apart: one blocks for at most a second, the other works from
 * GLib's main loop.
 */
#include "desktop/private_bus.h"

#include <gio/gio.h>

namespace tx::desktop {
namespace {

// The calls run on the main thread: a bus that hangs must not freeze the
// windows for long.
constexpr int kOwnerCallTimeoutMs = 1000;

// One callback with its argument. every_seconds allocates it, and GLib deletes it through the
// destroy function when the source goes away.
struct Tick {
  void (*tick)(void*);
  void* data;
};

}  // namespace

Result<GDBusConnection*> connect_private_bus(int type) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(static_cast<GBusType>(type), nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  // Covers both failures, no address and no connection, since bus stays null in either case.
  if (bus == nullptr) {
    std::string text = error != nullptr ? error->message : "unknown D-Bus failure";
    g_clear_error(&error);
    return fail_text(ErrorKind::Unsupported, std::move(text));
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

Result<GDBusConnection*> connect_session_bus() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0')
    return fail_text(ErrorKind::Unsupported, "no session bus");
  return connect_private_bus(G_BUS_TYPE_SESSION);
}

void close_private_bus(GDBusConnection* bus) {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

std::string bus_name_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      kOwnerCallTimeoutMs, nullptr, nullptr);
  // No owner, an error and a timeout all give the same empty string.
  if (reply == nullptr) return {};
  const char* owner = nullptr;
  // "&s" borrows the text from reply, so it is copied before the unref.
  g_variant_get(reply, "(&s)", &owner);
  std::string text(owner);
  g_variant_unref(reply);
  return text;
}

unsigned every_seconds(unsigned seconds, void (*tick)(void*), void* data) {
  return g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer state) -> gboolean {
        const auto* call = static_cast<const Tick*>(state);
        call->tick(call->data);
        return G_SOURCE_CONTINUE;
      },
      new Tick{tick, data}, [](gpointer state) { delete static_cast<Tick*>(state); });
}

}  // namespace tx::desktop
