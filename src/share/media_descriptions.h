// The three documents a player reads before it calls anything: the device
// description and the two service descriptions, written in one line and
// built anew for every request from the action tables.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "share/media_state.h"

namespace tx::share {

struct MediaArgument {
  std::string_view name;
  bool in = false;
  std::string_view state_variable;
};

struct MediaAction {
  std::string_view name;
  std::span<const MediaArgument> arguments;
};

inline constexpr std::string_view kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
inline constexpr std::string_view kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The actions of "cds", or of the ConnectionManager for any other key. The
// same tables drive the descriptions and the control dispatch.
std::span<const MediaAction> media_actions(std::string_view service_key);
// ContentDirectory's type for "cds", ConnectionManager's for any other key.
std::string_view media_service_type(std::string_view service_key);

std::string render_device_description(const MediaState& state);
// ContentDirectory's document for "cds"; ConnectionManager's for any other key.
std::string render_service_description(std::string_view service_key);

// A document or control answer: the hardened text response with the XML
// content type and the body's length.
http::Response xml_response(std::string text, int status);

}  // namespace tx::share
