// Where the media server plugs into a web share. The share start, the
// server task and the request routing call these at fixed points; the
// media server defines `MediaState` and fills these functions in
// media_hooks.cpp (until then that file has none: a share asked to be a
// media server runs as a web share without media state, and every path
// under its media prefix answers 404).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/async_event.h"
#include "core/runtime.h"
#include "http/http_server.h"

namespace tx::share {

struct ShareContext;

// The media server's per-share state, defined by the media server.
struct MediaState;

struct MediaStartInfo {
  std::string origin;         // "http://{address}:{port}"
  std::string friendly_name;  // "Tarvex · {share name}"
  std::string interface_name;
  std::uint32_t interface_address = 0;  // host order
  std::uint32_t interface_mask = 0;     // host order
  std::shared_ptr<const ShareContext> share;
};

// Start, when the share is a media server: creates the media state and
// opens its discovery socket on the interface. Its error text fails the
// start. Null: no media server is built in.
Result<std::shared_ptr<MediaState>> start_share_media(core::Runtime& runtime, const MediaStartInfo& info);

// Server task, before it accepts: starts the media tasks (discovery and
// event notification); they end when `stop` is set.
void start_share_media_tasks(core::Runtime& runtime, const std::shared_ptr<MediaState>& media,
                             const MediaStartInfo& info, std::shared_ptr<core::AsyncEvent> stop);

// Server task, after every connection ended and `stop` is set: gives the
// media tasks up to 2 seconds to end by themselves, then ends them.
core::Task<void> finish_share_media_tasks(std::shared_ptr<MediaState> media);

// One request under the media prefix "/_tx/{id}/", after the routing found
// the media state and the profile check passed. `rest` is the path after the
// prefix.
struct MediaRequest {
  std::shared_ptr<const ShareContext> share;
  std::shared_ptr<MediaState> media;
  const http::Request* request = nullptr;
  core::Runtime* runtime = nullptr;
};

// GET or HEAD of "device.xml" (key "device"), "cds.xml" ("cds") or
// "cms.xml" ("cms"): the XML document with status 200 (the routing empties
// the body for HEAD).
core::Task<http::Response> media_description_response(MediaRequest request, std::string_view key);

// SUBSCRIBE or UNSUBSCRIBE of "event/cds" or "event/cms" from a known peer.
core::Task<http::Response> media_event_response(MediaRequest request, std::string_view service);

// POST of "control/cds" or "control/cms": `soap_action` as read (empty when
// absent or not visible text), `body` read within 5 s and 65,536 bytes but
// not yet checked for UTF-8.
core::Task<http::Response> media_control_response(MediaRequest request, std::string_view service,
                                                  std::string soap_action, std::string body);

}  // namespace tx::share
