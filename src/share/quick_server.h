// The registry of running shares and their lifecycle: starting a share on
// one local connection (its own port, its address and QR code), the server
// task that accepts peers of that subnet only, stopping shares, listing the
// connections a share can use, and the stop of every share at exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/async_event.h"
#include "core/runtime.h"
#include "http/http_server.h"
#include "share/media_hooks.h"
#include "share/share_records.h"
#include "share/share_request_routing.h"

namespace tx::core {
class App;
}

namespace tx::share {

struct ShareContext;

inline constexpr std::size_t kMaxRunningShares = 8;

struct RunningShare {
  ShareSummary summary;
  std::shared_ptr<core::AsyncEvent> stop;   // set: the server task stops
  std::shared_ptr<core::AsyncEvent> ended;  // set when the server task has ended
};

// Created empty at start-up; kept for the whole run.
class QuickServerState {
 public:
  // Serialises start, stop, status and the exit task; a start holds it
  // through its whole run, a stop until the stopped servers have ended.
  core::AsyncMutex mutex;
  std::vector<RunningShare> shares;  // under mutex, in start order
  std::atomic<bool> closing{false};  // set once at exit, never cleared
};

core::Task<Result<ShareSummary>> quick_server_start(core::App& app, ShareRequest request);
core::Task<std::vector<ShareSummary>> quick_server_status(QuickServerState& state);
core::Task<void> quick_server_stop(QuickServerState& state, std::optional<std::string> id);

// Signals every matching share (all when no id), then removes and awaits
// each in turn. The caller holds the lock.
core::Task<void> stop_shares(std::vector<RunningShare>& shares, std::optional<std::string> id);

// Never fails and never waits for servers to end.
void shutdown_quick_server(core::App& app);

// One IPv4 address of a network interface as the system lists it.
struct InterfaceAddress {
  std::string name;
  bool up = false;  // IFF_UP and IFF_RUNNING
  std::uint32_t address = 0;  // host order
  std::uint32_t netmask = 0;  // host order
};
// The private, contiguous-mask addresses of running interfaces, without
// repeats, by name then address.
std::vector<NetworkInterfaceInfo> select_share_interfaces(const std::vector<InterfaceAddress>& addresses);
Result<std::vector<NetworkInterfaceInfo>> list_share_interfaces();

// 10/8, 172.16/12 or 192.168/16.
bool is_private_ipv4(std::uint32_t address);
// The peer filter: a private IPv4 peer inside the share's subnet.
bool admits_share_peer(const http::Peer& peer, std::uint32_t address, std::uint32_t mask);

// An SVG picture of a QR code of the text (level M, smallest version, 4
// modules of quiet zone, at least 192 pixels), or the generator's error.
Result<std::string> share_qr_svg(std::string_view text);

// The server task of one share: serves until `stop` is set, then closes the
// listener and every connection and lets the media tasks end.
core::Task<void> serve_share(std::unique_ptr<http::Server> server, std::shared_ptr<const ShareService> service,
                             std::shared_ptr<MediaState> media, MediaStartInfo media_info,
                             std::shared_ptr<core::AsyncEvent> stop);

}  // namespace tx::share
