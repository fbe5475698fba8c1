// Event subscriptions of a media share: SUBSCRIBE, renewals and UNSUBSCRIBE
// on the two event addresses, and the one initial NOTIFY each new subscriber
// receives. The evented values never change, so no later event is sent.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"
#include "share/media_state.h"
#include "share/media_stop.h"

namespace tx::share {

// A header's value when it is present and every byte is TAB or 0x20-0x7E;
// a present header that is not readable counts as absent.
std::optional<std::string_view> readable_header(const std::string* value);

// The seconds a subscription is granted: "Second-{n}" (exact case), else
// 1,800; then kept within 30 to 1,800.
std::uint64_t granted_timeout(std::optional<std::string_view> timeout);

// The normalised callback address of a "<http://...>" header naming the
// subscriber's own IPv4 address, or nothing.
std::optional<std::string> parse_callback_url(std::string_view header, boost::asio::ip::address_v4 subscriber);

// "uuid:" and 128 secure random bits as 8-4-4-4-12 lowercase hex.
std::string make_subscription_id();

// The readable headers of one event request.
struct EventHeaders {
  std::optional<std::string_view> sid;
  std::optional<std::string_view> callback;
  std::optional<std::string_view> nt;
  std::optional<std::string_view> timeout;
};

struct EventAnswer {
  int status = 412;
  std::string sid;             // set with 200 to SUBSCRIBE
  std::uint64_t timeout = 0;   // seconds, set with 200 to SUBSCRIBE
  friend bool operator==(const EventAnswer&, const EventAnswer&) = default;
};

// One SUBSCRIBE or UNSUBSCRIBE on the event address of `service_key`, from
// `peer`; any other method is the router's 405. Expired subscriptions are
// swept first.
EventAnswer handle_event_subscription(MediaState& state, std::string_view service_key, std::string_view method,
                                      const EventHeaders& headers, const boost::asio::ip::address& peer,
                                      std::chrono::steady_clock::time_point now);

struct PendingEvent {
  std::string service_key;
  std::string callback;
  std::string sid;
};

// Sweeps the table and takes up to `limit` subscriptions still owed their
// initial event, clearing their flag.
std::vector<PendingEvent> take_pending_events(MediaState& state, std::size_t limit,
                                              std::chrono::steady_clock::time_point now);

// The propertyset body of a service's initial event.
std::string initial_event_body(std::string_view service_key);

// The one NOTIFY to a subscriber: no proxy, no redirects, at most 5 s.
// Its outcome is not looked at.
core::Task<void> send_initial_event(PendingEvent event);

// The event task of a media share: every 250 ms it sweeps the table and
// sends the initial events owed, at most 32 in flight; ends when `stop` is raised.
core::Task<void> run_event_notifier(std::shared_ptr<MediaState> state, std::shared_ptr<MediaStop> stop);

}  // namespace tx::share
