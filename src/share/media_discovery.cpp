/*
 * Makes a share findable over SSDP: message builders and a strict search parser at the bottom, and
 * above them a coroutine run that owns the socket until it closes it. The socket is opened by one
 * function and handed to run_discovery, which starts an announce loop and a receive loop as child
 * tasks. A received search passes the sender check, the parser and two rate limits before a
 * delayed reply task is spawned for it. Stopping sets a flag, cancels what is pending, waits for
 * the children to finish, and only then says byebye and closes the socket.
 */
#include "share/media_discovery.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <fmt/format.h>
#include <random>
#include <unordered_map>
#include <vector>

#include "json/utf8.h"
#include "share/quick_server.h"

namespace tx::share {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSsdpServerLine = "SERVER: Windows/10 UPnP/1.0 Tarvex/0.9\r\n";
// Shorter than the max-age of 180 seconds in the announcements, so each one is renewed about 60
// seconds before a listener would let it lapse.
constexpr auto kAnnouncePeriod = std::chrono::seconds(120);
constexpr std::size_t kMaxPendingAnswers = 32;

std::string_view trim_ssdp_space(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  // Text of nothing but space must return here: first would be npos, and substr throws when its
  // start lies past the end.
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Accepts decimal digits with one optional leading plus, so "+3" and "003" both give 3, while "0",
// "6", "-1" and "2.5" give nothing.
std::optional<unsigned> parse_mx_value(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leaves room for any next digit before multiplying, so a long run of digits is refused
    // instead of wrapping round to a value that might land between 1 and 5.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 5) return std::nullopt;
  return static_cast<unsigned>(value);
}

udp::endpoint ssdp_destination() { return {asio::ip::make_address_v4(kSsdpGroup), kSsdpPort}; }

}  // namespace

std::array<std::string, 5> discovery_targets(const MediaState& state) {
  return {"upnp:rootdevice", state.udn, "urn:schemas-upnp-org:device:MediaServer:1",
          "urn:schemas-upnp-org:service:ContentDirectory:1", "urn:schemas-upnp-org:service:ConnectionManager:1"};
}

std::string discovery_usn(const MediaState& state, std::string_view target) {
  if (target == state.udn) return state.udn;
  return fmt::format("{}::{}", state.udn, target);
}

std::string build_ssdp_notify(const MediaState& state, std::string_view target, bool alive) {
  std::string text = fmt::format("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: {}\r\nNTS: ssdp:{}\r\nUSN: {}\r\n",
                                 target, alive ? "alive" : "byebye", discovery_usn(state, target));
  // A byebye only withdraws the NT and USN pair, so lifetime, location and server lines go out
  // with alive alone.
  if (alive) {
    text += "CACHE-CONTROL: max-age=180\r\n";
    text += fmt::format("LOCATION: {}device.xml\r\n", state.base_address);
    text += kSsdpServerLine;
  }
  // The empty line ends the header block; neither kind of message has a body.
  text += "\r\n";
  return text;
}

std::string build_search_answer(const MediaState& state, std::string_view target) {
  return fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=180\r\nEXT:\r\nLOCATION: {}device.xml\r\n{}ST: {}\r\nUSN: {}\r\n\r\n",
                     state.base_address, kSsdpServerLine, target, discovery_usn(state, target));
}

// Splits the datagram at CRLF and keeps the headers in a map under lower-case names, so a repeated
// header keeps its last value and lines without a colon are ignored. The map's values are views
// into the datagram; the target is copied into the result, which may therefore outlive the receive
// buffer.
std::optional<SearchRequest> parse_search_request(std::string_view datagram) {
  if (datagram.size() > kSsdpDatagramLimit || !json::is_valid_utf8(datagram)) return std::nullopt;
  std::unordered_map<std::string, std::string_view> headers;
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = datagram.find("\r\n", start);
    // The last piece may lack its CRLF and is still read as a header, so a search cut off before
    // the closing empty line can be accepted.
    const std::string_view piece = datagram.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      if (piece != "M-SEARCH * HTTP/1.1") return std::nullopt;
      first = false;
    } else if (const std::size_t colon = piece.find(':'); colon != std::string_view::npos) {
      std::string name(piece.substr(0, colon));
      // tolower is undefined for negative values other than EOF, and a byte from 0x80 up may be a
      // negative char, hence the cast through unsigned char.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only the first colon separates name from value, so "ST:
      // urn:schemas-upnp-org:device:MediaServer:1" keeps all the later colons in its value.
      headers[std::move(name)] = trim_ssdp_space(piece.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  const auto man = headers.find("man");
  // The double quotes belong to the value: an unquoted ssdp:discover is refused.
  if (man == headers.end() || man->second != "\"ssdp:discover\"") return std::nullopt;
  const auto mx_header = headers.find("mx");
  if (mx_header == headers.end()) return std::nullopt;
  const auto mx = parse_mx_value(mx_header->second);
  if (!mx) return std::nullopt;
  const auto st = headers.find("st");
  if (st == headers.end() || st->second.size() > 127) return std::nullopt;
  return SearchRequest{std::string(st->second), *mx};
}

bool is_discovery_sender_allowed(address_v4 sender, address_v4 interface_address, address_v4 mask) {
  const bool loopback = sender.is_loopback() && interface_address.is_loopback();
  if (!is_private_ipv4(sender.to_uint()) && !loopback) return false;
  return ((sender.to_uint() ^ interface_address.to_uint()) & mask.to_uint()) == 0;
}

bool search_matches(std::string_view search_target, std::string_view target) {
  return search_target == "ssdp:all" || search_target == target;
}

// For an MX of 3 the result lies between 0 and 2999 ms. Spreading the answers keeps many devices
// from replying to one multicast search at the same moment.
std::chrono::milliseconds answer_delay(unsigned mx) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  const std::uint64_t window = static_cast<std::uint64_t>(mx) * 1000;
  // The remainder below would divide by zero for an MX of 0, which the parser refuses but a direct
  // caller could pass.
  if (window == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(generator() % window);
}

bool ReplyWindow::admit(address_v4 sender, Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& entry) { return now - entry.second >= std::chrono::seconds(2); });
  // A refused sender keeps its old time, so repeats do not prolong the wait: admitted at 0 s, it
  // is refused at 1.5 s and admitted again at 2 s. With the table full, new addresses are refused
  // until an entry ages out.
  if (entries_.contains(sender) || entries_.size() >= kCapacity) return false;
  entries_.emplace(sender, now);
  return true;
}

// The order of the steps matters, as address reuse has to be set before bind to have an effect on
// it. On any failure the local socket is destroyed on return, which closes it and drops a group
// membership already gained.
Result<udp::socket> open_discovery_socket(const asio::any_io_executor& executor, address_v4 interface_address) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  const auto refuse = [&](std::string_view text) { return fail_text(ErrorKind::Io, std::string(text)); };
  if (socket.open(udp::v4(), ec); ec) return refuse("Cannot start media discovery.");
  if (socket.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return refuse("Cannot share the media discovery port.");
  // Bound to the any-address because on Linux a socket bound to the interface's own address would
  // not receive datagrams sent to the multicast group.
  if (socket.bind(udp::endpoint(address_v4::any(), kSsdpPort), ec); ec)
    return refuse("Media discovery is unavailable on this connection.");
  if (socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(kSsdpGroup), interface_address), ec); ec)
    return refuse("Cannot join media discovery on this connection.");
  if (socket.set_option(asio::ip::multicast::outbound_interface(interface_address), ec); ec)
    return refuse("Cannot choose media discovery connection.");
  // With a multicast TTL of 1 routers do not forward the announcements beyond the local network.
  if (socket.set_option(asio::ip::multicast::hops(1), ec); ec)
    return refuse("Cannot limit media discovery to this network.");
  // Linux hands a socket bound to the any-address every group joined on the
  // machine unless told otherwise; other shares' joins are not ours to hear.
  const int off = 0;
  if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
    return refuse("Cannot limit media discovery to this network.");
  if (socket.non_blocking(true, ec); ec) return fail(Error::from_errno(ec.value()));
  return socket;
}

// Strings, endpoint and shared pointers are taken by value because the coroutine is still waiting
// long after the caller's receive buffer and sender variable have been reused.
core::Task<void> answer_search(std::string search_target, unsigned mx, udp::endpoint requester,
                               std::shared_ptr<udp::socket> socket, std::shared_ptr<const MediaState> state) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  delay.expires_after(answer_delay(mx));
  // as_tuple turns a cancelled wait into an error code, so a stop during the delay ends the task
  // here with nothing sent.
  const auto [waited] = co_await delay.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waited) co_return;
  for (const std::string& target : discovery_targets(*state)) {
    // A search for ssdp:all passes for every target and yields five datagrams; a search for one
    // target yields one, and an unknown target none.
    if (!search_matches(search_target, target)) continue;
    const std::string answer = build_search_answer(*state, target);
    const auto [sent, bytes] =
        co_await socket->async_send_to(asio::buffer(answer), requester, asio::as_tuple(asio::use_awaitable));
    // Only cancellation ends the loop; another send error costs that one answer and the next
    // target is still tried.
    if (sent == asio::error::operation_aborted) co_return;
  }
}

namespace {

// Everything of one discovery run lives on one strand: the loops, the reply
// tasks and their bookkeeping, so none of it needs a lock.
struct DiscoveryRun : std::enable_shared_from_this<DiscoveryRun> {
  DiscoveryRun(asio::strand<asio::any_io_executor> strand_, std::shared_ptr<udp::socket> socket_,
               std::shared_ptr<const MediaState> state_, address_v4 interface_address_, address_v4 mask_)
      : strand(strand_), socket(std::move(socket_)), state(std::move(state_)), interface_address(interface_address_),
        mask(mask_), announce_timer(strand), leave_event(strand), children_event(strand) {
    // These two timers serve as events: they never expire by themselves, and cancelling one wakes
    // whoever waits on it. A cancel wakes only waits already begun, so each waiter checks its flag
    // or counter first.
    leave_event.expires_at(asio::steady_timer::time_point::max());
    children_event.expires_at(asio::steady_timer::time_point::max());
  }

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<const MediaState> state;
  address_v4 interface_address;
  address_v4 mask;
  asio::steady_timer announce_timer;
  asio::steady_timer leave_event;
  asio::steady_timer children_event;
  bool leaving = false;
  std::size_t children = 0;
  std::uint64_t next_reply = 0;
  // A signal must live as long as the task bound to its slot, so an entry is removed only in that
  // task's completion handler. The size of the map is also the number of answers pending.
  std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> replies;
  ReplyWindow window;

  // Can be reached from the stop signal, a receive error and the end of run; the flag makes later
  // calls do nothing. It is set before the cancels so that the loops they wake see it and finish.
  void leave() {
    if (leaving) return;
    leaving = true;
    announce_timer.cancel();
    boost::system::error_code ignored;
    // Cancels the pending operations but leaves the socket open, since the byebye messages still
    // have to go out through it.
    socket->cancel(ignored);
    for (auto& [id, signal] : replies) signal->emit(asio::cancellation_type::terminal);
    leave_event.cancel();
  }

  template <class Task>
  void spawn_child(Task task, std::optional<std::uint64_t> reply_id = std::nullopt) {
    ++children;
    // The handler's copy of self keeps the run alive until the child has ended. An exception from
    // the child is dropped, so it ends that child alone, and the count still goes down.
    auto done = [self = shared_from_this(), reply_id](std::exception_ptr) {
      if (reply_id) self->replies.erase(*reply_id);
      if (--self->children == 0) self->children_event.cancel();
    };
    if (reply_id) {
      // The signal for reply_id has to be in replies before this call, or at() throws.
      asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(replies.at(*reply_id)->slot(), std::move(done)));
    } else {
      asio::co_spawn(strand, std::move(task), std::move(done));
    }
  }

  core::Task<void> send_all(bool alive) {
    for (const std::string& target : discovery_targets(*state)) {
      const std::string text = build_ssdp_notify(*state, target, alive);
      // The result is discarded, so a failed send does not hold back the remaining targets.
      co_await socket->async_send_to(asio::buffer(text), ssdp_destination(), asio::as_tuple(asio::use_awaitable));
    }
  }

  core::Task<void> announce_loop() {
    auto self = shared_from_this();
    while (!leaving) {
      co_await send_all(true);
      // leave() may have run during the sends, when the timer had no wait to cancel. Without this
      // check a fresh wait would hold up the shutdown for a whole period.
      if (leaving) break;
      announce_timer.expires_after(kAnnouncePeriod);
      co_await announce_timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  core::Task<void> receive_loop() {
    auto self = shared_from_this();
    // One byte more than a search may have, so a longer datagram is seen
    // whole-too-long and dropped rather than read cut short.
    std::array<char, kSsdpDatagramLimit + 1> buffer;
    while (!leaving) {
      udp::endpoint sender;
      const auto [ec, n] =
          co_await socket->async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
      if (leaving) break;
      if (ec) {
        // A receive error while not leaving ends the whole run, announcements included, as leave()
        // also wakes run().
        leave();
        break;
      }
      handle_datagram(std::string_view(buffer.data(), n), sender);
    }
  }

  // Runs to its end without suspending, so the view into the receive buffer stays valid
  // throughout. The reply window comes last because admit() records the sender: a malformed
  // search, or one dropped at the pending limit, does not cost the sender its next two seconds.
  void handle_datagram(std::string_view datagram, const udp::endpoint& sender) {
    if (!sender.address().is_v4()) return;
    const address_v4 from = sender.address().to_v4();
    if (!is_discovery_sender_allowed(from, interface_address, mask)) return;
    auto search = parse_search_request(datagram);
    if (!search) return;
    if (replies.size() >= kMaxPendingAnswers) return;
    if (!window.admit(from, std::chrono::steady_clock::now())) return;
    const std::uint64_t id = next_reply++;
    replies.emplace(id, std::make_unique<asio::cancellation_signal>());
    spawn_child(answer_search(std::move(search->target), search->mx, sender, socket, state), id);
  }

  core::Task<void> run(std::shared_ptr<MediaStop> stop) {
    auto self = shared_from_this();
    // The listener only posts to the strand, so leave() touches the run's state there, whichever
    // thread raises the stop.
    const MediaStop::Listener listening = stop->on_raise([self] { asio::post(self->strand, [self] { self->leave(); }); });
    // A stop already raised starts no loops, yet the byebye messages below are still sent.
    if (!stop->raised()) {
      spawn_child(announce_loop());
      spawn_child(receive_loop());
      if (!leaving) co_await leave_event.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    leave();
    while (children > 0) co_await children_event.async_wait(asio::as_tuple(asio::use_awaitable));
    // Sent only after every child has finished, so no late alive or search answer can follow the
    // byebye and make the share seem present again.
    co_await send_all(false);
    boost::system::error_code ignored;
    socket->close(ignored);
  }
};

}  // namespace

core::Task<void> run_discovery(std::shared_ptr<udp::socket> socket, std::shared_ptr<const MediaState> state,
                               address_v4 interface_address, address_v4 mask, std::shared_ptr<MediaStop> stop) {
  // The executor is read before the next statement moves the socket pointer away.
  auto strand = asio::make_strand(socket->get_executor());
  auto run = std::make_shared<DiscoveryRun>(strand, std::move(socket), std::move(state), interface_address, mask);
  auto body = run->run(std::move(stop));
  // Running the body on the strand makes its socket operations resume there too, although the
  // socket itself was made on the plain executor. The local run pointer keeps the object alive
  // until the body is done.
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace tx::share
