// How players find a media share: the SSDP socket of the share's connection,
// the periodic "alive" announcements, the answers to searches and the
// "byebye" announcements when the share stops.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/runtime.h"
#include "share/media_state.h"
#include "share/media_stop.h"

namespace tx::share {

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

inline constexpr std::string_view kSsdpGroup = "239.255.255.250";
inline constexpr unsigned short kSsdpPort = 1900;
inline constexpr std::size_t kSsdpDatagramLimit = 4096;

// The five notification types, always in this order: root device, the UDN,
// the device type, the two service types.
std::array<std::string, 5> discovery_targets(const MediaState& state);

// The UDN alone for the UDN, else "{UDN}::{target}".
std::string discovery_usn(const MediaState& state, std::string_view target);

std::string build_ssdp_notify(const MediaState& state, std::string_view target, bool alive);

// One answer datagram to a search, for one of the five targets.
std::string build_search_answer(const MediaState& state, std::string_view target);

struct SearchRequest {
  std::string target;
  unsigned mx = 0;
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

// The search target and MX of an acceptable M-SEARCH, or nothing.
std::optional<SearchRequest> parse_search_request(std::string_view datagram);

// A private sender on the share's subnet; 127.x only when the share itself
// runs on a 127.x address.
bool is_discovery_sender_allowed(address_v4 sender, address_v4 interface_address, address_v4 mask);

// Whether a search target names one of the five targets or all of them.
bool search_matches(std::string_view search_target, std::string_view target);

// A uniformly spread wait below MX seconds, from the thread's own generator.
std::chrono::milliseconds answer_delay(unsigned mx);

// One scheduled answer per address per 2 seconds, at most 256 addresses.
class ReplyWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 256;
  // Purges entries 2 s old or older, then takes the sender when it is not
  // remembered and there is room.
  bool admit(address_v4 sender, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<address_v4, Clock::time_point> entries_;
};

// The SSDP socket of a share bound to 0.0.0.0:1900 and joined on the share's
// interface, or one of the fixed texts of the step that failed.
Result<udp::socket> open_discovery_socket(const boost::asio::any_io_executor& executor,
                                          address_v4 interface_address);

// Waits a spread delay, then sends the requester the answers its target asks for.
core::Task<void> answer_search(std::string search_target, unsigned mx, udp::endpoint requester,
                               std::shared_ptr<udp::socket> socket, std::shared_ptr<const MediaState> state);

// The discovery task of one media share: announces every 120 s, answers
// searches from the share's subnet, and says byebye when `stop` is raised
// or the socket fails.
core::Task<void> run_discovery(std::shared_ptr<udp::socket> socket, std::shared_ptr<const MediaState> state,
                               address_v4 interface_address, address_v4 mask, std::shared_ptr<MediaStop> stop);

}  // namespace tx::share
