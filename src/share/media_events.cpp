/*
 * Keeps the share's event subscriptions and sends each new subscriber its first NOTIFY. A request
 * handler adds, renews and removes entries in the table inside MediaState, while a separate
 * notifier task polls that table; the two meet only there, under subscriptions_lock. A new entry
 * is flagged as owed an event, and the notifier clears the flag, copies out what it needs and
 * delivers over HTTP without holding the lock. Deliveries run as coroutines on the notifier's
 * strand, which also guards the list of open connections that a stop closes.
 */
#include "share/media_events.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <map>

#include "platform/secure_random.h"

namespace tx::share {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uint64_t kMinTimeout = 30;
constexpr std::uint64_t kMaxTimeout = 1'800;
constexpr std::size_t kMaxEventsInFlight = 32;
constexpr auto kNotifyPeriod = std::chrono::milliseconds(250);
constexpr auto kNotifyLimit = std::chrono::seconds(5);
constexpr std::size_t kNotifyAnswerBytes = 4 * 1024;

// Expects the caller to hold subscriptions_lock. An entry whose expiry equals now is already gone.
void sweep_expired(MediaState& state, std::chrono::steady_clock::time_point now) {
  std::erase_if(state.subscriptions, [now](const auto& entry) { return entry.second.expiry <= now; });
}

// "Second-300" gives 300. "Second-infinite", a bare "Second-" and a number too large for 64 bits
// give nothing, which the caller treats like a missing header.
std::optional<std::uint64_t> parse_timeout_seconds(std::string_view text) {
  if (!text.starts_with("Second-")) return std::nullopt;
  text.remove_prefix(7);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked with the actual digit, so even the largest 64-bit value parses and the one above it
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The view returned points into the caller's string, which has to outlive it.
std::optional<std::string_view> readable_header(const std::string* value) {
  if (value == nullptr) return std::nullopt;
  // Read as unsigned char so that bytes from 0x80 up compare as greater than 0x7E and not as
  // negative numbers.
  for (const unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  return std::string_view(*value);
}

std::uint64_t granted_timeout(std::optional<std::string_view> timeout) {
  const std::uint64_t asked = (timeout ? parse_timeout_seconds(*timeout) : std::nullopt).value_or(kMaxTimeout);
  // "Second-10" is raised to 30, "Second-300" stays and "Second-99999" is lowered to 1800, so a
  // long or unreadable request still ends in a subscription that expires.
  return std::clamp(asked, kMinTimeout, kMaxTimeout);
}

// Takes exactly one address in angle brackets: in a list such as "<a><b>" the inner brackets stay
// in the text and the URL parser refuses it.
std::optional<std::string> parse_callback_url(std::string_view header, asio::ip::address_v4 subscriber) {
  if (header.size() < 2 || header.front() != '<' || header.back() != '>') return std::nullopt;
  const auto parsed = boost::urls::parse_absolute_uri(header.substr(1, header.size() - 2));
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize();
  if (url.scheme() != "http" || url.has_userinfo() || url.has_fragment()) return std::nullopt;
  if (url.host_type() != boost::urls::host_type::ipv4) return std::nullopt;
  // The address must be the one the request came from, so a subscriber cannot have the NOTIFY sent
  // to some other host.
  if (url.host_ipv4_address().to_uint() != subscriber.to_uint()) return std::nullopt;
  // A port no NOTIFY could reach (0, empty or past 65535) makes no callback;
  // the reader's grammar has left only digits in it.
  if (url.has_port()) {
    std::uint32_t port = 0;
    for (const char digit : url.port()) {
      port = port * 10 + static_cast<std::uint32_t>(digit - '0');
      // Testing after each digit also keeps the sum small: it is at most 65535 before the next
      // step and so at most 655359 after it, however many digits follow.
      if (port > 65'535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
  }
  return std::string(url.buffer());
}

std::string make_subscription_id() {
  const std::string hex = platform::secure_random_hex(16);
  // The groups of 8, 4, 4, 4 and 12 digits use up the 32 hex digits that 16 bytes give.
  return fmt::format("uuid:{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

// Every plain {} returned here is the default EventAnswer, status 412. The lock is held from the
// sweep to the end, so an expired entry can be neither renewed nor counted against the limit, and
// the notifier never sees a half-made change.
EventAnswer handle_event_subscription(MediaState& state, std::string_view service_key, std::string_view method,
                                      const EventHeaders& headers, const asio::ip::address& peer,
                                      std::chrono::steady_clock::time_point now) {
  std::lock_guard guard(state.subscriptions_lock);
  sweep_expired(state, now);
  // Reads headers.sid without a check, so callers test it first. A subscription of another service
  // or another peer looks the same as an unknown one. The pointer is good only while the lock is
  // held and the entry exists.
  const auto owned_subscription = [&]() -> EventSubscription* {
    const auto found = state.subscriptions.find(std::string(*headers.sid));
    if (found == state.subscriptions.end()) return nullptr;
    EventSubscription& subscription = found->second;
    if (subscription.service_key != service_key || subscription.subscriber != peer) return nullptr;
    return &subscription;
  };
  if (method == "UNSUBSCRIBE") {
    if (!headers.sid || headers.callback || headers.nt) return {};
    EventSubscription* subscription = owned_subscription();
    if (subscription == nullptr) return {};
    state.subscriptions.erase(subscription->sid);
    return {200, {}, 0};
  }
  if (method != "SUBSCRIBE") return {405, {}, 0};
  const std::uint64_t timeout = granted_timeout(headers.timeout);
  const auto expiry = now + std::chrono::seconds(timeout);
  // A SID makes this a renewal, which must not carry CALLBACK or NT. Only the expiry changes: the
  // SID stays, and the pending flag is left alone, so renewing brings no second initial event.
  if (headers.sid) {
    if (headers.callback || headers.nt) return {};
    EventSubscription* subscription = owned_subscription();
    if (subscription == nullptr) return {};
    subscription->expiry = expiry;
    return {200, std::string(*headers.sid), timeout};
  }
  if (!headers.callback || !peer.is_v4()) return {};
  auto callback = parse_callback_url(*headers.callback, peer.to_v4());
  if (!callback) return {};
  if (!headers.nt || *headers.nt != "upnp:event") return {};
  if (state.subscriptions.size() >= kMaxEventSubscriptions) return {};
  std::string sid = make_subscription_id();
  // The final true marks the initial event as owed, which is what take_pending_events looks for.
  // Each SUBSCRIBE without a SID adds an entry under a new id, even when the same peer and
  // callback are already in the table.
  state.subscriptions.emplace(sid, EventSubscription{sid, std::move(*callback), std::string(service_key), expiry, peer, true});
  return {200, std::move(sid), timeout};
}

// Returns copies, so the network work needs neither the lock nor the entry, which may be removed
// meanwhile. A limit of 0 takes nothing but still sweeps.
std::vector<PendingEvent> take_pending_events(MediaState& state, std::size_t limit,
                                              std::chrono::steady_clock::time_point now) {
  std::vector<PendingEvent> taken;
  std::lock_guard guard(state.subscriptions_lock);
  sweep_expired(state, now);
  for (auto& [sid, subscription] : state.subscriptions) {
    if (taken.size() >= limit) break;
    if (!subscription.initial_event_pending) continue;
    // Cleared before delivery is tried, so no subscription is taken twice and a failed NOTIFY is
    // not repeated.
    subscription.initial_event_pending = false;
    taken.push_back({subscription.service_key, subscription.callback, subscription.sid});
  }
  return taken;
}

std::string initial_event_body(std::string_view service_key) {
  const std::string properties =
      service_key == "cds"
          ? std::string("<e:property><SystemUpdateID>0</SystemUpdateID></e:property>")
          : fmt::format("<e:property><SourceProtocolInfo>{}</SourceProtocolInfo></e:property><e:property>"
                        "<SinkProtocolInfo></SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0"
                        "</CurrentConnectionIDs></e:property>",
                        "http-get:*:*:*");
  return fmt::format(
      "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">{}</e:propertyset>",
      properties);
}

namespace {

// The open NOTIFY connections of one event task, closed when it stops.
using OpenNotifies = std::map<std::uint64_t, beast::tcp_stream*>;

// The parsed URL is a view into event.callback, so event is held by value in the coroutine frame
// for as long as the URL is used. The id must not be in the map already, or this stream would go
// unregistered.
core::Task<void> deliver_initial_event(PendingEvent event, std::shared_ptr<OpenNotifies> open, std::uint64_t id) {
  const auto parsed = boost::urls::parse_absolute_uri(event.callback);
  if (!parsed || parsed->host_type() != boost::urls::host_type::ipv4) co_return;
  const std::uint16_t port = parsed->has_port() ? parsed->port_number() : 80;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4(parsed->host_ipv4_address().to_uint()), port);
  std::string target(parsed->encoded_target());
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  bhttp::request<bhttp::string_body> request{bhttp::verb::notify, target, 11};
  request.set(bhttp::field::host, std::string(parsed->encoded_host_and_port()));
  request.set(bhttp::field::content_type, "text/xml; charset=\"utf-8\"");
  request.set("nt", "upnp:event");
  request.set("nts", "upnp:propchange");
  request.set("sid", event.sid);
  request.set("seq", "0");
  request.body() = initial_event_body(event.service_key);
  // Has to follow the body, as it derives Content-Length from it.
  request.prepare_payload();

  beast::tcp_stream stream(co_await asio::this_coro::executor);
  open->emplace(id, &stream);
  // Declared after the stream and so destroyed before it: on every way out, exceptions included,
  // the map entry goes first and stop() never finds a pointer to a dead stream.
  struct Forget {
    OpenNotifies& open;
    std::uint64_t id;
    ~Forget() { open.erase(id); }
  } forget{*open, id};
  // One budget for the whole exchange: connect, request and answer.
  stream.expires_after(kNotifyLimit);
  const auto [connected] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (connected) co_return;
  const auto [written, bytes] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (written) co_return;
  // Only the status line and headers are waited for: what a subscriber
  // answers changes nothing, and a body read whole would let each one make
  // the host hold megabytes. The buffer's bound caps the bytes taken in,
  // the few of the body that come with the head included.
  beast::flat_buffer buffer(kNotifyAnswerBytes);
  bhttp::response_parser<bhttp::empty_body> answer;
  answer.header_limit(static_cast<std::uint32_t>(kNotifyAnswerBytes));
  // The result is dropped, so an error answer, a timeout and a success all end the same way.
  co_await bhttp::async_read_header(stream, buffer, answer, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

struct EventRun : std::enable_shared_from_this<EventRun> {
  explicit EventRun(asio::strand<asio::any_io_executor> strand_, std::shared_ptr<MediaState> state_)
      : strand(strand_), state(std::move(state_)), tick(strand), done_event(strand) {
    // Never expires by itself; the last delivery to finish cancels it to wake run().
    done_event.expires_at(asio::steady_timer::time_point::max());
  }
  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<MediaState> state;
  asio::steady_timer tick;
  asio::steady_timer done_event;
  bool stopping = false;
  std::size_t running = 0;
  std::uint64_t next_id = 0;
  // Shared with every delivery, so the map exists until the last of them has removed its entry.
  std::shared_ptr<OpenNotifies> open = std::make_shared<OpenNotifies>();

  void stop() {
    if (stopping) return;
    stopping = true;
    tick.cancel();
    // Closing makes the pending connect, write or read fail, which lets that delivery finish at
    // once instead of using up its five seconds.
    for (auto& [id, stream] : *open) stream->close();
  }

  core::Task<void> run(std::shared_ptr<MediaStop> stop_signal) {
    auto self = shared_from_this();
    // The stop may be raised on another thread, so the listener posts to the strand and stop()
    // runs there, where the timer and the map are used.
    const MediaStop::Listener listening =
        stop_signal->on_raise([self] { asio::post(self->strand, [self] { self->stop(); }); });
    while (!stopping && !stop_signal->raised()) {
      // With 30 running there is room for 2. At the limit it is 0, and the call below still sweeps
      // expired entries.
      const std::size_t room = running >= kMaxEventsInFlight ? 0 : kMaxEventsInFlight - running;
      for (PendingEvent& event : take_pending_events(*state, room, std::chrono::steady_clock::now())) {
        // Counted before the task is spawned, so the final wait cannot miss it. The completion
        // handler lowers the count even when the delivery ended in an exception.
        ++running;
        asio::co_spawn(strand, deliver_initial_event(std::move(event), open, next_id++),
                       [self](std::exception_ptr) {
                         if (--self->running == 0) self->done_event.cancel();
                       });
      }
      tick.expires_after(kNotifyPeriod);
      co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Needed when the loop ended because raised() was seen before the posted stop() had run; if
    // that has run already, this does nothing.
    stop();
    while (running > 0) co_await done_event.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

core::Task<void> send_initial_event(PendingEvent event) {
  // The map is private to this call, so no stop can close the connection; only the time limit
  // bounds it.
  co_await deliver_initial_event(std::move(event), std::make_shared<OpenNotifies>(), 0);
}

core::Task<void> run_event_notifier(std::shared_ptr<MediaState> state, std::shared_ptr<MediaStop> stop) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto run = std::make_shared<EventRun>(strand, std::move(state));
  auto body = run->run(std::move(stop));
  // Returns once the loop has ended and no delivery is left running; an exception that escapes
  // run() is rethrown here.
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace tx::share
