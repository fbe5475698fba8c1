/*
 * Delays a logout through the desktop portal while the work_active hook reports work, and passes
 * the session's end on to the other hooks. connect opens the bus, starts the portal's monitor and
 * makes the first refresh; after that a timer calls refresh, which takes or drops the inhibition.
 * State signals arrive separately in on_state_changed, which answers the portal's question or
 * marks the session as ended. inhibition_ holds the request handle and is empty when nothing is
 * held; once ended_ is set, no new inhibition is taken.
 */
#include "desktop/logout_inhibitor.h"

#include "desktop/private_bus.h"

#include <gio/gio.h>

#include <fmt/format.h>

namespace tx::desktop {
namespace {

constexpr const char* kInhibitPortalService = "org.freedesktop.portal.Desktop";
constexpr const char* kInhibitPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInhibitInterface = "org.freedesktop.portal.Inhibit";
constexpr guint32 kInhibitLogout = 1;
// The session monitor's states.
constexpr unsigned kQueryEnd = 2;
constexpr unsigned kEnding = 3;
constexpr unsigned kLogoutRefreshSeconds = 1;
constexpr int kPortalCallTimeoutMs = 1000;

std::unexpected<Error> portal_unavailable(GError* error) {
  std::string text = error != nullptr ? error->message : "no desktop portal";
  g_clear_error(&error);
  return fail_text(ErrorKind::Unsupported, std::move(text));
}

GVariant* options_with_token(const std::string& token, const char* extra_key = nullptr,
                             const std::string& extra = {}) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  if (extra_key != nullptr)
    g_variant_builder_add(&options, "{sv}", extra_key, g_variant_new_string(extra.c_str()));
  return g_variant_builder_end(&options);
}

}  // namespace

Result<std::unique_ptr<LogoutInhibitor>> LogoutInhibitor::connect(std::string reason,
                                                                   SessionEndHooks hooks) {
  GDBusConnection* bus = TX_TRY(connect_session_bus());
  std::unique_ptr<LogoutInhibitor> inhibitor(
      new LogoutInhibitor(bus, std::move(reason), std::move(hooks)));
  // On failure the early return destroys inhibitor, whose destructor undoes the part of the setup
  // already done.
  TX_TRY(inhibitor->start_monitor());
  // Covers work that is already running, without waiting for the first timer tick.
  inhibitor->refresh();
  return inhibitor;
}

LogoutInhibitor::LogoutInhibitor(GDBusConnection* bus, std::string reason, SessionEndHooks hooks)
    : bus_(bus), reason_(std::move(reason)), hooks_(std::move(hooks)) {}

LogoutInhibitor::~LogoutInhibitor() {
  // The timer and the subscription carry a raw pointer to this object, so they go first. release
  // still needs the bus, which is therefore closed last.
  if (refresh_source_ != 0) g_source_remove(refresh_source_);
  if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  release();
  close_private_bus(bus_);
}

Result<void> LogoutInhibitor::start_monitor() {
  portal_owner_ = bus_name_owner(bus_, kInhibitPortalService);
  if (portal_owner_.empty()) return fail_text(ErrorKind::Unsupported, "no desktop portal");
  GError* error = nullptr;

  // Subscribing before CreateMonitor means that a state sent right after it is not missed. No
  // sender filter is given here; on_state_changed compares the sender itself.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kInhibitInterface, "StateChanged", kInhibitPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char* sender, const char*, const char*, const char*,
         GVariant* parameters, gpointer self) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})"))) return;
        const char* session = nullptr;
        GVariant* state = nullptr;
        // The & borrows session from parameters, while the @ hands out a new reference to state,
        // so only state is released.
        g_variant_get(parameters, "(&o@a{sv})", &session, &state);
        guint32 value = 0;
        const bool known = g_variant_lookup(state, "session-state", "u", &value) != FALSE;
        g_variant_unref(state);
        if (known) {
          static_cast<LogoutInhibitor*>(self)->on_state_changed(sender != nullptr ? sender : "",
                                                                session, value);
        }
      },
      this, nullptr);

  // The counter keeps this object's tokens distinct: the session takes 1, the request for it 2 and
  // the first Inhibit 3.
  const std::string session_token = fmt::format("tarvex_monitor_{}", ++tokens_);
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kInhibitPortalService, kInhibitPortalPath, kInhibitInterface, "CreateMonitor",
      g_variant_new("(s@a{sv})", "",
                    options_with_token(fmt::format("tarvex_request_{}", ++tokens_),
                                       "session_handle_token", session_token)),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return portal_unavailable(error);
  g_variant_unref(reply);
  // The session's handle follows from our name and the token we chose.
  std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;  // without the ':'
  // A unique name of :1.42 becomes 1_42, so the handle ends in /session/1_42/ and the token.
  // on_state_changed compares incoming handles with this text exactly.
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  monitor_session_ = fmt::format("{}/session/{}/{}", kInhibitPortalPath, sender, session_token);

  // work_active is polled, so a hold can begin or end about a second after the work does.
  refresh_source_ = every_seconds(
      kLogoutRefreshSeconds, [](void* self) { static_cast<LogoutInhibitor*>(self)->refresh(); },
      this);
  return {};
}

void LogoutInhibitor::refresh() {
  if (!ended_ && hooks_.work_active && hooks_.work_active()) {
    inhibit();
  } else {
    release();
  }
}

void LogoutInhibitor::inhibit() {
  // One inhibition is enough, so repeated refreshes during the same work send no further request.
  if (!inhibition_.empty()) return;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(fmt::format("tarvex_inhibit_{}", ++tokens_).c_str()));
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(reason_.c_str()));
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kInhibitPortalService, kInhibitPortalPath, kInhibitInterface, "Inhibit",
      g_variant_new("(su@a{sv})", "", kInhibitLogout, g_variant_builder_end(&options)),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr);
  // inhibition_ stays empty, so the next refresh asks again if work is still active.
  if (reply == nullptr) return;  // refused: the logout simply goes on
  const char* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  inhibition_ = handle;
  g_variant_unref(reply);
}

void LogoutInhibitor::release() {
  if (inhibition_.empty()) return;
  g_dbus_connection_call(bus_, kInhibitPortalService, inhibition_.c_str(),
                         "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr, nullptr);
  // Close is sent without waiting for its answer; the flush gets it out before the destructor
  // closes the connection.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  inhibition_.clear();
}

void LogoutInhibitor::on_state_changed(std::string_view sender, std::string_view session,
                                       unsigned state) {
  if (sender != portal_owner_ || session != monitor_session_ || ended_) return;
  // The hook runs before the answer is sent, so a slow query_end delays the answer.
  if (state == kQueryEnd) {
    if (hooks_.query_end) hooks_.query_end();
    // The portal wants the answer within a second of its question.
    g_dbus_connection_call(bus_, kInhibitPortalService, kInhibitPortalPath, kInhibitInterface,
                           "QueryEndResponse", g_variant_new("(o)", monitor_session_.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, nullptr,
                           nullptr);
  } else if (state == kEnding) {
    // Set before the hook runs, so that a refresh made from it cannot take a new inhibition. Later
    // state signals are ignored as well.
    ended_ = true;
    if (hooks_.session_ending) hooks_.session_ending();
    release();
  }
}

}  // namespace tx::desktop
