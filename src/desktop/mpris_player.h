// The application's player on the session bus, as desktops' media keys,
// panels and lock screens find players: "org.mpris.MediaPlayer2.tarvex"
// (".instance{pid}" when another process holds the name), object
// "/org/mpris/MediaPlayer2". Its transport methods hand commands to the
// application; its properties show the last reported player state.
//
// Main thread only: the bus delivers calls to the main context that was
// current where the player was published.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/media_control_records.h"
#include "desktop/media_controls.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace tx::desktop {

inline constexpr std::string_view kMprisBusName = "org.mpris.MediaPlayer2.tarvex";
inline constexpr std::string_view kMprisObjectPath = "/org/mpris/MediaPlayer2";

class MprisPlayer {
 public:
  using CommandHandler = std::function<void(MediaCommand)>;

  // Publishes on the session bus named by DBUS_SESSION_BUS_ADDRESS; fails
  // as Unsupported when there is none (nothing is started to make one).
  static Result<std::unique_ptr<MprisPlayer>> publish(WindowsMediaControlState state,
                                                      CommandHandler on_command);
  ~MprisPlayer();
  MprisPlayer(const MprisPlayer&) = delete;
  MprisPlayer& operator=(const MprisPlayer&) = delete;

  // Shows the state; listeners hear of the properties that changed.
  void update(const WindowsMediaControlState& state);
  const std::string& bus_name() const { return bus_name_; }

 private:
  MprisPlayer(GDBusConnection* bus, WindowsMediaControlState state, CommandHandler on_command);
  Result<void> register_objects();
  Result<void> claim_name();
  GVariant* property(std::string_view interface_name, std::string_view name) const;
  void on_method(std::string_view interface_name, std::string_view method,
                 GDBusMethodInvocation* invocation);

  GDBusConnection* bus_;
  WindowsMediaControlState state_;
  CommandHandler on_command_;
  unsigned root_registration_ = 0;
  unsigned player_registration_ = 0;
  std::string bus_name_;
};

}  // namespace tx::desktop
