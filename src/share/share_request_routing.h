// The one entry of every request a share's port receives: the media paths,
// the path decoding, the brand image, the sign-in gate of a protected share,
// the availability probe, and the listing, file, video or error page a
// resolved target becomes. Every outcome is a response.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "http/http_server.h"
#include "share/media_hooks.h"
#include "share/share_context.h"

namespace tx::share {

// What the server hands each request of one share.
struct ShareService {
  std::shared_ptr<const ShareContext> share;
  std::shared_ptr<MediaState> media;  // null unless the share is a media server
  // Host header values the share answers ("host:port", lower case): a
  // request naming any other host is refused before anything is read, so
  // that a page elsewhere cannot reach the share through a rebound name.
  std::vector<std::string> allowed_hosts;
  core::Runtime* runtime = nullptr;
};

core::Task<http::Response> handle_share_request(std::shared_ptr<const ShareService> service, http::Request request);

// The Host values a share on address:port answers: the address, the
// machine's host name and its ".local" name, each with the port.
std::vector<std::string> share_host_names(std::string_view address, std::uint16_t port);

}  // namespace tx::share
