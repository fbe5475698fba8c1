/*
 * Publishes a media player on the session bus and keeps its properties in step with the reported
 * state. publish opens a connection, registers the root and player interfaces on one object path
 * and then claims a bus name; a failure at any step destroys the half-built player, which undoes
 * the earlier steps. After that, GDBus calls come in through a shared table: property reads are
 * answered from state_ or from constants, and transport methods go to the command handler. update
 * replaces state_ and signals only what changed.
 */
#include "desktop/mpris_player.h"

#include "desktop/private_bus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace tx::desktop {
namespace {

constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kIdentity = "Tarvex";
// Name requests run on the main thread: a bus that hangs must not freeze
// the windows for long.
constexpr int kBusCallTimeoutMs = 1000;
// Without this flag the bus would put a request for a taken name in a queue. With it the request
// is refused at once, and claim_name can go on to its second name.
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// GDBus checks incoming calls against this description before the handlers see them. A property
// added here also needs a branch in MprisPlayer::property, and one that follows the state needs an
// entry in kStateProperties, or listeners are not told of its changes.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="read"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The player's properties that follow the reported state, in the order a
// change lists them.
constexpr std::array<const char*, 5> kStateProperties = {
    "PlaybackStatus", "CanGoNext", "CanGoPrevious", "CanPlay", "CanPause"};

const char* playback_status(const WindowsMediaControlState& state) {
  // Disabled outranks playing: enabled false with playing true still reads "Stopped".
  if (!state.enabled) return "Stopped";
  return state.playing ? "Playing" : "Paused";
}

// A property that follows the reported state; null for the others.
GVariant* state_property(const WindowsMediaControlState& s, std::string_view name) {
  // The new variants carry a floating reference. update sinks it to own the value; on a property
  // read GDBus takes it over.
  if (name == "PlaybackStatus") return g_variant_new_string(playback_status(s));
  if (name == "CanGoNext") return g_variant_new_boolean(s.enabled && s.canNext);
  if (name == "CanGoPrevious") return g_variant_new_boolean(s.enabled && s.canPrevious);
  // Both follow enabled alone, so going from playing to paused changes PlaybackStatus but neither
  // of these.
  if (name == "CanPlay" || name == "CanPause") return g_variant_new_boolean(s.enabled);
  return nullptr;
}

std::optional<MediaCommand> transport_command(std::string_view method) {
  if (method == "Next") return MediaCommand::Next;
  if (method == "Previous") return MediaCommand::Previous;
  if (method == "PlayPause") return MediaCommand::TogglePlay;
  if (method == "Play") return MediaCommand::Play;
  if (method == "Pause") return MediaCommand::Pause;
  // Stop, Seek, SetPosition and OpenUri end up here: on_method answers them but hands no command
  // on.
  return std::nullopt;
}

// Takes over the error: the message is copied before the error is freed. A null error is accepted
// and gets a fixed text.
std::unexpected<Error> player_bus_failure(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown D-Bus failure";
  g_clear_error(&error);
  return fail_text(ErrorKind::Unsupported, std::move(text));
}

GDBusNodeInfo* introspection() {
  // Parsed once; the description lives as long as the process.
  static GDBusNodeInfo* const info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

}  // namespace

Result<std::unique_ptr<MprisPlayer>> MprisPlayer::publish(WindowsMediaControlState state,
                                                          CommandHandler on_command) {
  GDBusConnection* bus = TX_TRY(connect_session_bus());
  // From here the player owns the connection, so an early return below closes it through the
  // destructor. Plain new is used because the constructor is private and make_unique could not
  // call it.
  std::unique_ptr<MprisPlayer> player(new MprisPlayer(bus, std::move(state), std::move(on_command)));
  TX_TRY(player->register_objects());
  // Claimed last, so that whoever sees the name appear finds both interfaces already registered.
  TX_TRY(player->claim_name());
  return player;
}

MprisPlayer::MprisPlayer(GDBusConnection* bus, WindowsMediaControlState state,
                         CommandHandler on_command)
    : bus_(bus), state_(std::move(state)), on_command_(std::move(on_command)) {}

MprisPlayer::~MprisPlayer() {
  // GDBus hands out ids above zero, so zero means the interface was never registered, as after a
  // failed register_objects. Both go before the connection is closed, since they hold a pointer to
  // this player.
  if (root_registration_ != 0) g_dbus_connection_unregister_object(bus_, root_registration_);
  if (player_registration_ != 0) g_dbus_connection_unregister_object(bus_, player_registration_);
  // Closing the connection gives the name back.
  close_private_bus(bus_);
}

Result<void> MprisPlayer::register_objects() {
  // One table serves both interfaces, and the interface name tells the calls apart. Each
  // registration passes this as self, so the object must keep its address while registered. The
  // empty setter slot fits the description, where every property is read-only.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char* interface_name,
         const char* method, GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<MprisPlayer*>(self)->on_method(interface_name, method, invocation);
      },
      [](GDBusConnection*, const char*, const char*, const char* interface_name,
         const char* name, GError**, gpointer self) -> GVariant* {
        return static_cast<const MprisPlayer*>(self)->property(interface_name, name);
      },
      nullptr,
      {}};
  GDBusNodeInfo* info = introspection();
  if (info == nullptr) return fail_text(ErrorKind::Other, "player description unreadable");
  GError* error = nullptr;
  // data() can serve as a C string because kMprisObjectPath views a whole literal, which ends in
  // NUL.
  root_registration_ = g_dbus_connection_register_object(
      bus_, kMprisObjectPath.data(), g_dbus_node_info_lookup_interface(info, kRootInterface),
      &vtable, this, nullptr, &error);
  if (root_registration_ == 0) return player_bus_failure(error);
  player_registration_ = g_dbus_connection_register_object(
      bus_, kMprisObjectPath.data(), g_dbus_node_info_lookup_interface(info, kPlayerInterface),
      &vtable, this, nullptr, &error);
  if (player_registration_ == 0) return player_bus_failure(error);
  return {};
}

Result<void> MprisPlayer::claim_name() {
  // The second name is tried only when the first is taken: process 4321 would then ask for
  // "org.mpris.MediaPlayer2.tarvex.instance4321".
  const std::string names[] = {std::string(kMprisBusName),
                               fmt::format("{}.instance{}", kMprisBusName, ::getpid())};
  for (const std::string& name : names) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), kRequestNameDoNotQueue),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
    // A call that fails or times out ends the attempt instead of moving on to the next name, so a
    // hanging bus costs one timeout of 1000 ms, not two.
    if (reply == nullptr) return player_bus_failure(error);
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    if (outcome == kPrimaryOwner || outcome == kAlreadyOwner) {
      bus_name_ = name;
      return {};
    }
  }
  return fail_text(ErrorKind::Busy, "player name taken");
}

void MprisPlayer::update(const WindowsMediaControlState& state) {
  // state_ is replaced before the signal goes out, so a listener that reads a property in response
  // gets the new value.
  const WindowsMediaControlState before = std::exchange(state_, state);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  bool any = false;
  for (const char* name : kStateProperties) {
    // Sinking gives this loop its own reference to each value, released below. It needs a non-null
    // value, so every name in kStateProperties must be known to state_property.
    GVariant* was = g_variant_ref_sink(state_property(before, name));
    GVariant* now = g_variant_ref_sink(state_property(state_, name));
    if (!g_variant_equal(was, now)) {
      g_variant_builder_add(&changed, "{sv}", name, now);
      any = true;
    }
    g_variant_unref(was);
    g_variant_unref(now);
  }
  // A report may change only fields the bus does not show, such as trackId or a tooltip; then no
  // signal is sent, and the unused builder must be cleared to free what it holds.
  if (!any) {
    g_variant_builder_clear(&changed);
    return;
  }
  // With no destination the signal goes to every listener. From playing to paused, with the rest
  // equal, it carries just PlaybackStatus "Paused". g_variant_new consumes the builder, and the
  // last null stands for an empty list of invalidated properties.
  g_dbus_connection_emit_signal(
      bus_, nullptr, kMprisObjectPath.data(), "org.freedesktop.DBus.Properties",
      "PropertiesChanged", g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr),
      nullptr);
}

GVariant* MprisPlayer::property(std::string_view interface_name, std::string_view name) const {
  if (interface_name == kRootInterface) {
    if (name == "CanQuit" || name == "CanRaise" || name == "HasTrackList")
      return g_variant_new_boolean(FALSE);
    if (name == "Identity") return g_variant_new_string(kIdentity);
    if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes")
      return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  if (GVariant* value = state_property(state_, name)) return value;
  // Stays true even while the controls are disabled; enabled shows in CanPlay, CanPause and
  // PlaybackStatus instead.
  if (name == "CanControl") return g_variant_new_boolean(TRUE);
  if (name == "CanSeek") return g_variant_new_boolean(FALSE);
  if (name == "Rate" || name == "Volume" || name == "MinimumRate" || name == "MaximumRate")
    return g_variant_new_double(1.0);
  if (name == "Position") return g_variant_new_int64(0);
  if (name == "Metadata") return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
  return nullptr;
}

void MprisPlayer::on_method(std::string_view interface_name, std::string_view method,
                            GDBusMethodInvocation* invocation) {
  // Every call is answered at once; the player's own rules (a pause while
  // paused, say) make an unfit command do nothing, as the protocol asks.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The reply above used up the invocation, so it must not be touched from here on. Raise and Quit
  // stop at this line, in keeping with CanRaise and CanQuit being false.
  if (interface_name != kPlayerInterface) return;
  if (const auto command = transport_command(method); command && on_command_) on_command_(*command);
}

}  // namespace tx::desktop
