/*
 * Ties each viewer window to a secret URL prefix on the loopback server and turns requests under
 * that prefix into asset requests for the window. set_port must come first, since mint yields
 * nothing while the port is 0. Window creation then mints a secret, passes its base to the shell
 * and keeps it under the label; serving goes the other way, from secret to label to
 * serve_viewer_asset. One mutex guards the port and the secrets.
 */
#include "viewers/viewer_media_origin.h"

#include "platform/secure_random.h"
#include "viewers/viewer_asset.h"

namespace tx::viewers {

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSecretHexDigits = kSecretBytes * 2;

// Collects the differences of all bytes instead of stopping at the first: 'a' ^ 'b' is 3, and once
// a bit is set in differ no later byte can clear it. Only a length mismatch returns early, and
// that reveals nothing, as minted secrets share one length.
bool same_secret_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

// Shared by every check in serve_media_origin_request, so the response does not tell which one
// failed.
http::Response refused() {
  http::Response response;
  response.status = 403;
  return response;
}

}  // namespace

void ViewerMediaOrigin::set_port(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  port_ = port;
}

std::uint16_t ViewerMediaOrigin::port() const {
  std::lock_guard lock(mutex_);
  return port_;
}

std::string ViewerMediaOrigin::origin() const {
  const std::uint16_t port = this->port();
  return port == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port);
}

std::optional<ViewerMediaOrigin::Minted> ViewerMediaOrigin::mint() const {
  // Read once through port(), so the test and the URL use the same value. port() locks the
  // non-recursive mutex_ itself and must not be called with it held.
  const std::uint16_t port = this->port();
  if (port == 0) return std::nullopt;
  Minted minted{platform::secure_random_hex(kSecretBytes), {}};
  minted.base = "http://127.0.0.1:" + std::to_string(port) + "/" + minted.secret + "/";
  return minted;
}

void ViewerMediaOrigin::keep(std::string_view label, std::string secret) {
  std::lock_guard lock(mutex_);
  secrets_.insert_or_assign(std::string(label), std::move(secret));
}

void ViewerMediaOrigin::drop(std::string_view label) {
  std::lock_guard lock(mutex_);
  if (const auto found = secrets_.find(label); found != secrets_.end()) secrets_.erase(found);
}

std::optional<std::string> ViewerMediaOrigin::window_of(std::string_view secret) const {
  std::lock_guard lock(mutex_);
  const std::string* owner = nullptr;
  for (const auto& [label, known] : secrets_) {
    // No early exit: every secret is compared whatever matched before.
    if (same_secret_bytes(known, secret)) owner = &label;
  }
  // The label is copied before the lock is released; owner points into the map and could dangle
  // afterwards.
  return owner ? std::optional<std::string>(*owner) : std::nullopt;
}

Result<void> create_window_with_media_base(shell::Shell& shell, ViewerMediaOrigin* origin,
                                           shell::WindowSpec spec) {
  std::optional<ViewerMediaOrigin::Minted> minted;
  // With no origin, or one without a port, minted stays empty and the window is still created,
  // just without a media base.
  if (origin != nullptr) minted = origin->mint();
  if (minted) spec.media_base = minted->base;
  TX_TRY(shell.create_window(spec));
  // Must follow the creation: kept earlier, a failed attempt with a taken label would replace the
  // living window's secret.
  if (minted) origin->keep(spec.label, std::move(minted->secret));
  return {};
}

http::Response serve_media_origin_request(ViewerSecurity& security, const ViewerMediaOrigin& origin,
                                          const http::Request& request, std::string_view app_origin) {
  const std::uint16_t port = origin.port();
  const std::string* host = http::find_header(request.headers, "Host");
  // The exact match also refuses "localhost:{port}" and any other host name that resolves to
  // 127.0.0.1.
  if (port == 0 || host == nullptr || *host != "127.0.0.1:" + std::to_string(port)) return refused();
  std::string_view target = request.target;
  if (!target.starts_with('/')) return refused();
  target.remove_prefix(1);
  const std::size_t slash = target.find('/');
  // The slash must follow exactly 64 characters; with no second slash find gives npos, which is
  // refused here too.
  if (slash != kSecretHexDigits) return refused();
  const auto label = origin.window_of(target.substr(0, slash));
  if (!label) return refused();

  std::string_view path = target.substr(slash);  // keeps its leading "/"
  // The query and fragment are cut off: "/clip.mp4?t=5" becomes "/clip.mp4". Without either, npos
  // keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  AssetRequest asset{request.method, std::string(path), {}};
  asset.headers.reserve(request.headers.size());
  for (const auto& header : request.headers) asset.headers.push_back(header);
  AssetResponse answered =
      serve_viewer_asset(security, *label, asset, app_origin, RangeDelivery::FromFile);

  http::Response response;
  response.status = answered.status;
  response.headers = std::move(answered.headers);
  response.body = std::move(answered.body);
  // Ownership of the open file moves into the response, together with the offset and length of the
  // part to send.
  if (answered.file_body)
    response.file_body = http::FileBody{std::move(answered.file_body->file), answered.file_body->offset,
                                        answered.file_body->length};
  return response;
}

}  // namespace tx::viewers
