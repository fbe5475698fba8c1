// The loopback origin from which viewer windows (and "main") play video and
// audio: the web view's media engine reads only http(s), never a custom
// scheme. Each window gets a secret of 32 random bytes (64 hex digits) when
// it is created and loses it when it is destroyed; a request names its
// window by that secret in the first path segment and is then answered
// exactly as the "asset" scheme answers that window.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_server.h"
#include "shell/shell.h"
#include "viewers/viewer_security.h"

namespace tx::viewers {

class ViewerMediaOrigin {
 public:
  // Set once the server listens; until then (and headless) no window gets a
  // base and every request is refused.
  void set_port(std::uint16_t port);
  std::uint16_t port() const;
  // "http://127.0.0.1:{port}", or empty before set_port.
  std::string origin() const;

  struct Minted {
    std::string secret;
    std::string base;  // "http://127.0.0.1:{port}/{secret}/"
  };
  // A fresh secret, not yet anyone's; nothing while no port is set.
  std::optional<Minted> mint() const;
  // The window owns the secret from now on (its window exists), replacing
  // any it had.
  void keep(std::string_view label, std::string secret);
  void drop(std::string_view label);
  // The window whose secret this is. Every secret is compared in full, in
  // time that does not depend on where the bytes differ.
  std::optional<std::string> window_of(std::string_view secret) const;

 private:
  mutable std::mutex mutex_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string, std::less<>> secrets_;  // label -> secret
};

// Creates the window; with an origin that listens, the window gets a fresh
// secret, its page the base, and the secret counts once the window exists.
// A window whose creation fails (its label taken) leaves every secret as it was.
Result<void> create_window_with_media_base(shell::Shell& shell, ViewerMediaOrigin* origin,
                                           shell::WindowSpec spec);

// Answers one request of the loopback origin: a Host other than
// "127.0.0.1:{port}", a target not of the form "/{secret}/{path}" or an
// unknown secret get a bare 403; otherwise what `serve_viewer_asset` answers
// for the secret's window.
http::Response serve_media_origin_request(ViewerSecurity& security, const ViewerMediaOrigin& origin,
                                          const http::Request& request, std::string_view app_origin);

}  // namespace tx::viewers
