// What the shell and the application's pages agree on: the origin of the
// application's own content, the script that gives the top frame its call
// function, the message a page posts for a command call and the script that
// delivers an event. Pure text work, so it is tested without a display.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::shell::gtk {

inline constexpr std::string_view kAppScheme = "tarvex";
inline constexpr std::string_view kAppOrigin = "tarvex://localhost";
// The script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandlerName = "tx";
// The pattern that limits the bridge script to the application's own pages.
inline constexpr std::string_view kAppPagePattern = "tarvex://localhost/*";

// The address of a path inside the application's own content ("index.html").
std::string app_page_url(std::string_view content_path);

// Whether a web view's address belongs to the application's own origin.
bool is_app_page(std::string_view uri);

// A fresh secret of 32 hexadecimal digits from the kernel's random source.
std::string make_bridge_token();

// The script injected into the top frame of the application's pages only: it
// defines window.__TX_IPC__(cmd, args) -> Promise, which posts the call with
// the token. Frames and other pages never see the token, so the shell can
// refuse every message without it.
// With a media base, the page also finds it as window.__TX_MEDIA_BASE__:
// the loopback origin's address for this window, secret included.
std::string bridge_script(std::string_view token, std::string_view media_base = {});

// The script that hands one event to the page's bridge: the name and the
// payload's JSON text travel as string literals, so the page receives the
// payload byte for byte and nothing in it can run as script.
std::string event_script(std::string_view event, std::string_view payload_json);

struct PageCall {
  std::string command;
  std::string args_json;  // "{}" when the page sent no arguments
};

// Reads one posted message, {"token":…,"cmd":…,"args":…} as JSON text: a
// message that is not one fails as Invalid, a wrong or missing token is
// refused as Denied.
Result<PageCall> read_page_message(std::string_view text, std::string_view expected_token);

// The text a page receives when its call is refused before dispatch.
inline constexpr std::string_view kRefusedSenderText =
    "IPC call refused: the sender is not the application's page";

}  // namespace tx::shell::gtk
