// The end of the user's session as the desktop portal announces it (logout
// rather than shutdown): while work that must not be cut off runs, the
// application asks the portal to hold the logout with the reason text; the
// portal's session monitor tells it when the session asks to end and when it
// really ends.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/session_end.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tx::desktop {

class LogoutInhibitor {
 public:
  // Connects to the session bus named by DBUS_SESSION_BUS_ADDRESS and
  // starts the portal's session monitor; Unsupported when there is no
  // session bus or no portal. Main thread.
  static Result<std::unique_ptr<LogoutInhibitor>> connect(std::string reason,
                                                          SessionEndHooks hooks);
  ~LogoutInhibitor();
  LogoutInhibitor(const LogoutInhibitor&) = delete;
  LogoutInhibitor& operator=(const LogoutInhibitor&) = delete;

  // Holds the logout while work is active and lets it go otherwise.
  void refresh();
  bool holds_inhibition() const { return !inhibition_.empty(); }

 private:
  LogoutInhibitor(GDBusConnection* bus, std::string reason, SessionEndHooks hooks);
  Result<void> start_monitor();
  void on_state_changed(std::string_view sender, std::string_view session, unsigned state);
  void inhibit();
  void release();

  GDBusConnection* bus_;
  std::string reason_;
  SessionEndHooks hooks_;
  std::string portal_owner_;
  std::string monitor_session_;
  std::string inhibition_;  // the portal's request handle while held
  unsigned subscription_ = 0;
  unsigned refresh_source_ = 0;
  unsigned tokens_ = 0;
  bool ended_ = false;
};

}  // namespace tx::desktop
