// Connections of our own to the message buses, and the small questions the
// desktop integration asks of a bus. A private connection rather than GLib's
// shared one: the shared one ends the process when its bus goes away.
#pragma once

#include <string>

#include "base/error.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tx::desktop {

// The bus at the address GLib names for `type` (a GBusType), failing as
// Unsupported with the bus's own text.
Result<GDBusConnection*> connect_private_bus(int type);

// The session bus named by DBUS_SESSION_BUS_ADDRESS; Unsupported ("no
// session bus") without one, so nothing is started to make one.
Result<GDBusConnection*> connect_session_bus();

// Closes and releases a connection made here.
void close_private_bus(GDBusConnection* bus);

// The unique name that owns `name` now; empty when nobody does. A signal
// counts only when it comes from the service's owner.
std::string bus_name_owner(GDBusConnection* bus, const char* name);

// Calls `tick` on the main context every `seconds` until the source is
// removed; its id.
unsigned every_seconds(unsigned seconds, void (*tick)(void*), void* data);

}  // namespace tx::desktop
