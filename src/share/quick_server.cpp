/*
 * Starts, lists and stops shares, each served over HTTP on one private IPv4 connection. A start
 * picks the interface, prepares the content, binds the server, builds the summary and spawns
 * `serve_share`, which runs until the share's `stop` is set; `ended` is set when that task
 * finishes. The list of running shares is changed only under the state's mutex, while `closing` is
 * set without it so that a shutdown reaches a start already under way.
 */
#include "share/quick_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/app.h"
#include "share/share_context.h"
#include "share/share_preparation.h"

namespace tx::share {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClosing = "Tarvex is closing.";

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

std::uint32_t host_order(const json::Ipv4Address& address) {
  return (std::uint32_t{address.octets[0]} << 24) | (std::uint32_t{address.octets[1]} << 16) |
         (std::uint32_t{address.octets[2]} << 8) | address.octets[3];
}

json::Ipv4Address to_record(std::uint32_t address) {
  return json::Ipv4Address{{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}};
}

bool is_contiguous_mask(std::uint32_t mask) {
  if (mask == 0) return false;
  const std::uint64_t host = ~mask;
  return ((host + 1) ^ host) > host;
}

// Drops shares whose server task ended without a stop request, so they neither count against the
// limit nor show in the status.
void prune_ended(std::vector<RunningShare>& shares) {
  std::erase_if(shares, [](const RunningShare& share) { return share.ended->is_set(); });
}

http::Limits share_limits() {
  http::Limits limits;
  limits.header_bytes = 16'384;
  limits.max_connections = 32;
  limits.read_timeout = 15s;
  // A peer's 15 seconds for its request head run in the kernel first: one
  // that says nothing in them holds no connection meanwhile.
  limits.defer_silent_peers = 15s;
  limits.max_connection_age = std::chrono::seconds(86'400);
  limits.min_send_rate = 1'024;  // over the default 15-second window
  limits.accept_bodies = true;
  // Large steps: each call still returns once the socket's buffer is full,
  // and a step of a few milliseconds keeps the worker's other connections going.
  limits.sendfile_step = std::size_t{8} << 20;
  return limits;
}

Result<ShareSummary> failed(std::string_view text) { return fail_text(ErrorKind::Other, std::string(text)); }

}  // namespace

bool is_private_ipv4(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  const std::uint32_t second = (address >> 16) & 0xFF;
  return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

bool admits_share_peer(const http::Peer& peer, std::uint32_t address, std::uint32_t mask) {
  return peer.is_ipv4 && is_private_ipv4(peer.ipv4) && ((peer.ipv4 ^ address) & mask) == 0;
}

std::vector<NetworkInterfaceInfo> select_share_interfaces(const std::vector<InterfaceAddress>& addresses) {
  struct Kept {
    NetworkInterfaceInfo info;
    std::uint32_t address;
  };
  std::vector<Kept> kept;
  for (const InterfaceAddress& entry : addresses) {
    if (!entry.up || !is_private_ipv4(entry.address) || !is_contiguous_mask(entry.netmask)) continue;
    // One address is offered once, under the first name it was listed with, since a start finds
    // its connection by address alone.
    if (std::any_of(kept.begin(), kept.end(), [&](const Kept& k) { return k.address == entry.address; })) continue;
    kept.push_back({{entry.name, to_record(entry.address), to_record(entry.netmask)}, entry.address});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.info.name != b.info.name) return a.info.name < b.info.name;
    return a.address < b.address;
  });
  std::vector<NetworkInterfaceInfo> out;
  for (Kept& k : kept) out.push_back(std::move(k.info));
  return out;
}

Result<std::vector<NetworkInterfaceInfo>> list_share_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail_errno(errno);
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries can come without an address or netmask, and other families would be misread by the
    // `sockaddr_in` casts below.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask == nullptr) continue;
    InterfaceAddress address;
    address.name = entry->ifa_name;
    address.up = (entry->ifa_flags & IFF_UP) != 0 && (entry->ifa_flags & IFF_RUNNING) != 0;
    address.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    address.netmask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    addresses.push_back(std::move(address));
  }
  return select_share_interfaces(addresses);
}

Result<std::string> share_qr_svg(std::string_view text) {
  // Cleared first, so that a failure does not report an error left by an earlier call.
  errno = 0;
  QRcode* code = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                                   0, QR_ECLEVEL_M);
  if (code == nullptr) return fail_text(ErrorKind::TooLarge, errno != 0 ? std::strerror(errno) : "QR encoding failed");
  std::unique_ptr<QRcode, void (*)(QRcode*)> owned(code, QRcode_free);
  const int modules = code->width;
  // Four blank modules on each side form the quiet zone that scanners need; the `+ 4` offsets
  // below leave room for it.
  const int total_modules = modules + 8;
  // Rounds up so that the image is at least 192 pixels wide with whole-pixel modules: 29 modules
  // make 37 with the margin, the scale is 228 / 37 = 6, and the image is 222 pixels.
  const int scale = std::max(1, (192 + total_modules - 1) / total_modules);
  const int pixels = total_modules * scale;
  std::string path;
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // Only the lowest bit of a module's byte says whether it is dark; the others describe its
      // role in the symbol.
      if ((code->data[y * modules + x] & 1) == 0) continue;
      path += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * scale, (y + 4) * scale, scale, scale, scale);
    }
  }
  return fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d="{1}"/></svg>)",
      pixels, path);
}

// Owns the server for the whole life of the share. `media` is null for a share that is no media
// server. The media tasks are finished only after the server has ended, so requests still being
// answered keep a running media side.
core::Task<void> serve_share(std::unique_ptr<http::Server> server, std::shared_ptr<const ShareService> service,
                             std::shared_ptr<MediaState> media, MediaStartInfo media_info,
                             std::shared_ptr<core::AsyncEvent> stop) {
  if (media) start_share_media_tasks(*service->runtime, media, media_info, stop);
  server->serve([service](http::Request request) { return handle_share_request(service, std::move(request)); });
  co_await stop->wait();
  server->stop();
  co_await server->ended();
  if (media) co_await finish_share_media_tasks(media);
}

// Call with the state's mutex held, as `shares` is changed across awaits. An unknown id returns at
// once; no id means every share.
core::Task<void> stop_shares(std::vector<RunningShare>& shares, std::optional<std::string> id) {
  // Every stop is set before the first wait, so the shares wind down together rather than one
  // after another.
  for (RunningShare& share : shares)
    if (!id || share.summary.id == *id) share.stop->set();
  for (;;) {
    const auto found = std::find_if(shares.begin(), shares.end(),
                                    [&id](const RunningShare& share) { return !id || share.summary.id == *id; });
    if (found == shares.end()) co_return;
    // Copied out because the entry is erased before the wait; the search then starts afresh, as
    // erasing invalidates iterators.
    const std::shared_ptr<core::AsyncEvent> ended = found->ended;
    shares.erase(found);
    co_await ended->wait();
  }
}

core::Task<Result<ShareSummary>> quick_server_start(core::App& app, ShareRequest request) {
  QuickServerState& state = app.state<QuickServerState>();
  core::Runtime& runtime = app.runtime();
  // Held until the start has finished, so two starts cannot both pass the limit check, and stops
  // and status calls wait for this one.
  core::AsyncMutex::Guard lock = co_await state.mutex.lock();
  if (state.closing) co_return failed(kClosing);
  prune_ended(state.shares);
  if (state.shares.size() >= kMaxRunningShares) co_return failed("Up to 8 shares can run at the same time.");

  auto interfaces = list_share_interfaces();
  if (!interfaces) co_return fail(interfaces.error());
  // The interfaces are listed anew, so an address that has gone since the user chose it is
  // refused.
  const auto chosen = std::find_if(interfaces->begin(), interfaces->end(),
                                   [&request](const NetworkInterfaceInfo& info) { return info.address == request.address; });
  if (chosen == interfaces->end()) co_return failed("Choose an active local connection.");
  const NetworkInterfaceInfo connection = *chosen;
  const std::uint32_t address = host_order(connection.address);
  const std::uint32_t mask = host_order(connection.netmask);

  core::App* app_handle = &app;
  // The job takes its own copy of the request, as it runs away from this coroutine.
  auto prepare = [request, app_handle] { return prepare_share(request, app_handle); };
  // A placeholder that is overwritten when the job returns; an exception leaves through the
  // handler instead.
  Result<std::unique_ptr<ShareContext>> prepared = fail_text(ErrorKind::Other, "");
  try {
    prepared = co_await runtime.blocking(std::move(prepare));
  } catch (const std::exception& error) {
    co_return failed(error.what());
  }
  if (!prepared) co_return fail(prepared.error());
  std::shared_ptr<const ShareContext> share = std::move(*prepared);

  http::ListenOptions options;
  options.ipv4_address = address;
  options.limits = share_limits();
  options.admit = [address, mask](const http::Peer& peer) { return admits_share_peer(peer, address, mask); };
  auto server = http::Server::bind(runtime, std::move(options));
  if (!server) co_return failed("Cannot start sharing on this connection.");
  // The port is read from the bound server, so the address, its QR code and the media origin can
  // only be made from here on.
  const std::uint16_t port = (*server)->port();
  const std::string url = fmt::format("http://{}:{}/{}/", dotted(address), port, share->id);
  auto qr = share_qr_svg(url);
  if (!qr) co_return fail(qr.error());

  ShareSummary summary;
  summary.id = share->id;
  summary.name = share->name;
  summary.is_protected = share->auth != nullptr;
  summary.profile_id = share->profile_id;
  summary.url = url;
  summary.qr_svg = std::move(*qr);
  for (const SharedResource& resource : share->resources) {
    summary.labels.push_back(resource.display_name);
    summary.bytes += resource.size;
    summary.contains_folders = summary.contains_folders || resource.kind == ResourceKind::Folder;
  }
  summary.interface_name = connection.name;
  summary.web_share = share->web_share;
  summary.media_share = share->media_share;

  MediaStartInfo media_info;
  media_info.origin = fmt::format("http://{}:{}", dotted(address), port);
  media_info.friendly_name = fmt::format("Tarvex · {}", share->name);
  media_info.interface_name = connection.name;
  media_info.interface_address = address;
  media_info.interface_mask = mask;
  media_info.share = share;
  std::shared_ptr<MediaState> media;
  // Done before the server task is spawned: if this fails, the start returns and the bound server
  // goes with it, leaving no share to stop.
  if (share->media_share) {
    auto started = start_share_media(runtime, media_info);
    if (!started) co_return fail(started.error());
    media = std::move(*started);
  }

  auto service = std::make_shared<ShareService>();
  service->share = share;
  service->media = media;
  service->allowed_hosts = share_host_names(dotted(address), port);
  service->runtime = &runtime;

  RunningShare running{std::move(summary), std::make_shared<core::AsyncEvent>(), std::make_shared<core::AsyncEvent>()};
  // The completion callback ignores the exception but still sets `ended`, so a server task that
  // throws cannot leave a stop waiting forever.
  runtime.spawn(serve_share(std::move(*server), std::move(service), std::move(media), std::move(media_info), running.stop),
                [ended = running.ended](std::exception_ptr) { ended->set(); });
  // A shutdown during the awaits above could not take the lock, and this share is not in the list
  // yet, so the start has to stop it itself.
  if (state.closing) {
    running.stop->set();
    co_await running.ended->wait();
    co_return failed(kClosing);
  }
  // Copied before `running` is moved into the list.
  ShareSummary reply = running.summary;
  state.shares.push_back(std::move(running));
  co_return reply;
}

core::Task<std::vector<ShareSummary>> quick_server_status(QuickServerState& state) {
  core::AsyncMutex::Guard lock = co_await state.mutex.lock();
  prune_ended(state.shares);
  std::vector<ShareSummary> summaries;
  for (const RunningShare& share : state.shares) summaries.push_back(share.summary);
  co_return summaries;
}

// Returns only once the chosen shares have ended, and holds the lock until then, so a start asked
// for meanwhile waits.
core::Task<void> quick_server_stop(QuickServerState& state, std::optional<std::string> id) {
  core::AsyncMutex::Guard lock = co_await state.mutex.lock();
  co_await stop_shares(state.shares, std::move(id));
}

void shutdown_quick_server(core::App& app) {
  QuickServerState* state = app.states().find<QuickServerState>();
  if (state == nullptr) return;
  // Set before trying the lock: a start that has yet to take the lock is refused, and one already
  // past that check sees it after spawning its server.
  state->closing = true;
  if (auto lock = state->mutex.try_lock()) {
    // Only signals the shares: this is a plain function and cannot await their end.
    for (RunningShare& share : state->shares) share.stop->set();
    return;
  }
  // A start or stop holds the lock: stop everything once it lets go.
  auto stop_all = [](QuickServerState* state) -> core::Task<void> {
    core::AsyncMutex::Guard lock = co_await state->mutex.lock();
    co_await stop_shares(state->shares, std::nullopt);
  };
  // The state is passed as an argument rather than captured: a coroutine's parameters live in its
  // frame, while the lambda's captures would be gone once this function returns.
  app.runtime().spawn(stop_all(state), [](std::exception_ptr) {});
}

}  // namespace tx::share
