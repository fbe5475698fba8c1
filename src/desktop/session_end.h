// The end of the user session as the login manager announces it: while work
// is active the application holds a "delay" shutdown inhibitor with a reason
// text, so the system waits for it; when the shutdown begins the application
// flushes, cancels and winds its work down, then lets the inhibitor go.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

typedef struct _GDBusConnection GDBusConnection;

namespace tx::desktop {

struct SessionEndHooks {
  // Whether operations that must hold the end of the session are active.
  std::function<bool()> work_active;
  // The session is ending; called on the main thread, returns once the work
  // has wound down (or given up waiting).
  std::function<void()> session_ending;
};

class SessionEndInhibitor {
 public:
  // Connects to the system bus and listens for the shutdown signal; fails
  // as Unsupported with the bus's own text otherwise (no system bus in a
  // container, say). Runs on the main thread: the signal and the periodic
  // check are sources of the main context.
  static Result<std::unique_ptr<SessionEndInhibitor>> connect(std::string reason,
                                                              SessionEndHooks hooks);

  ~SessionEndInhibitor();
  SessionEndInhibitor(const SessionEndInhibitor&) = delete;
  SessionEndInhibitor& operator=(const SessionEndInhibitor&) = delete;

  // Takes the inhibitor while work is active and lets it go otherwise.
  void refresh();
  bool holds_inhibitor() const { return inhibitor_fd_ >= 0; }

 private:
  SessionEndInhibitor(GDBusConnection* bus, std::string reason, SessionEndHooks hooks);
  void take_inhibitor();
  void release_inhibitor();
  void on_prepare_for_shutdown(bool starting);

  GDBusConnection* bus_;
  std::string reason_;
  SessionEndHooks hooks_;
  unsigned subscription_ = 0;
  unsigned refresh_source_ = 0;
  int inhibitor_fd_ = -1;
};

}  // namespace tx::desktop
