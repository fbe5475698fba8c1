// The end of the user session as the login manager announces it. The
// application holds a "delay" shutdown lock for its whole run, so every
// shutdown waits until it has flushed and wound its work down; while work
// that must not be cut off runs, it also holds a "block" lock whose reason
// the desktop shows when it refuses an ordinary shutdown (a forced one
// passes it, as a critical end of the session would).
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
  // The session asks whether it may end: the interface saves its state.
  std::function<void()> query_end;
  // The session is ending; called on the main thread, returns once the work
  // has wound down (or given up waiting).
  std::function<void()> session_ending;
};

class SessionEndInhibitor {
 public:
  // Connects to the system bus, takes the delay lock and listens for the
  // shutdown signal of the login manager (no other sender); fails as
  // Unsupported with the bus's text when there is no system bus. Main
  // thread: the signal and the periodic check are sources of its context.
  static Result<std::unique_ptr<SessionEndInhibitor>> connect(std::string reason,
                                                              SessionEndHooks hooks);

  ~SessionEndInhibitor();
  SessionEndInhibitor(const SessionEndInhibitor&) = delete;
  SessionEndInhibitor& operator=(const SessionEndInhibitor&) = delete;

  // Takes the block lock while work is active and lets it go otherwise.
  void refresh();
  bool holds_delay_lock() const { return delay_fd_ >= 0; }
  bool holds_block_lock() const { return block_fd_ >= 0; }

 private:
  SessionEndInhibitor(GDBusConnection* bus, std::string reason, SessionEndHooks hooks);
  int take_lock(const char* mode, const std::string& why);
  void on_prepare_for_shutdown(std::string_view sender, bool starting);

  GDBusConnection* bus_;
  std::string reason_;
  SessionEndHooks hooks_;
  // The login manager's unique name: only its signal counts.
  std::string manager_owner_;
  unsigned owner_watch_ = 0;
  unsigned subscription_ = 0;
  unsigned refresh_source_ = 0;
  int delay_fd_ = -1;
  int block_fd_ = -1;
};

}  // namespace tx::desktop
