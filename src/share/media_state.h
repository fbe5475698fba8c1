// What a share that is also a media server keeps while it runs: its
// description address, the name players show, its device name, and the
// event subscriptions of its two services. Made once at the share's start and
// shared by handle between the request handler, the discovery task and the
// event task; it lives until the last of them lets go.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "share/media_answer_budget.h"

namespace tx::share {

struct EventSubscription {
  std::string sid;           // "uuid:" and 8-4-4-4-12 lowercase hex; the table's key
  std::string callback;      // the normalised delivery address
  std::string service_key;   // "cds" or "cms"
  std::chrono::steady_clock::time_point expiry;
  boost::asio::ip::address subscriber;
  bool initial_event_pending = true;
};

// At most this many subscriptions per media share, both services together.
inline constexpr std::size_t kMaxEventSubscriptions = 32;

struct MediaTasks;

struct MediaState {
  std::string base_address;  // "http://{address}:{port}/_tx/{share id}/"
  std::string friendly_name;
  std::string udn;

  // The lock is never held across an await or any network I/O (requests and
  // the event task only look up, insert and sweep), so a plain mutex serves
  // where an asynchronous one would only add hand-overs.
  std::mutex subscriptions_lock;
  std::map<std::string, EventSubscription> subscriptions;

  // Room for this share's control answers until they are sent: eight at
  // their largest at once.
  AnswerBudget answers{8 * control_answer_claim()};

  // The discovery socket and the stop of the two media tasks, while the
  // share runs (made at its start; see media_hooks.cpp).
  std::shared_ptr<MediaTasks> tasks;
};

// "uuid:" and the first 32 characters of the share id grouped 8-4-4-4-12.
// The id must be at least 32 characters long.
std::string format_device_udn(std::string_view share_id);

// A state named "Tarvex Quick Server" with no subscriptions; the share start
// renames it before it is shared.
std::shared_ptr<MediaState> create_media_state(std::string_view origin, std::string_view share_id);

// The base address up to its "/_tx/": "http://{address}:{port}".
std::string_view media_origin(const MediaState& state);

}  // namespace tx::share
