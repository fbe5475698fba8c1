#include "http/http_server.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "core/async_event.h"
#include "http/connection_deadline.h"
#include "http/quiet_sendfile.h"
#include "http/request_framing.h"
#include "http/send_rate_guard.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace tx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using BodyParser = bhttp::request_parser<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

// A full listener stays readable while it cannot take its next peer: the
// loop waits this long before it tries again instead of spinning.
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};
// Every connection busy: a new peer waits in the listen queue. The end of a
// connection wakes the loop at once; this bounds a wake that was missed.
constexpr std::chrono::milliseconds kBusyRecheck{1'000};
// Peers already queued are taken in one turn, this many at most, without a
// round through the event loop each; then other work gets its turn.
constexpr std::size_t kAcceptBatch = 32;

bool out_of_descriptors(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int code = ec.value();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Cancels the socket's operations in progress once `timeout` passes. The
// connection's deadline closes the socket instead, and then nothing more can
// be said to the peer (a 413 for a body too slow).
class CancelAfter {
 public:
  CancelAfter(tcp::socket& socket, std::chrono::milliseconds timeout)
      : armed_(std::make_shared<bool>(true)), timer_(socket.get_executor()) {
    timer_.expires_after(timeout);
    // Runs on the connection's strand; a tick queued after the guard ended
    // finds it disarmed and leaves later operations alone.
    timer_.async_wait([&socket, armed = armed_](const boost::system::error_code& ec) {
      if (!ec && *armed) socket.cancel();
    });
  }
  ~CancelAfter() {
    *armed_ = false;
    timer_.cancel();
  }
  CancelAfter(const CancelAfter&) = delete;
  CancelAfter& operator=(const CancelAfter&) = delete;

 private:
  std::shared_ptr<bool> armed_;
  asio::steady_timer timer_;
};

core::Task<std::optional<std::string>> read_request_body(tcp::socket& socket, beast::flat_buffer& buffer,
                                                         BodyParser& parser, std::size_t limit,
                                                         std::chrono::milliseconds timeout) {
  if (parser.is_done()) co_return parser.get().body();
  if (const auto announced = parser.content_length(); announced && *announced > limit) co_return std::nullopt;
  parser.body_limit(limit);
  CancelAfter deadline(socket, timeout);
  auto [error, bytes] = co_await bhttp::async_read(socket, buffer, parser, kNoThrow);
  if (error) co_return std::nullopt;
  co_return parser.get().body();
}

// Reads until the parser holds a whole head. Bytes already buffered (a
// pipelined request) are parsed first; a read that finds nothing waits in
// the reactor, whose own attempt and queueing are one step, so no
// readiness is lost between them.
core::Task<beast::error_code> read_request_head(tcp::socket& socket, beast::flat_buffer& buffer, BodyParser& parser,
                                                std::size_t header_bytes) {
  for (;;) {
    beast::error_code error;
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), error);
      buffer.consume(used);
      if (parser.is_header_done()) co_return beast::error_code{};
      if (error && error != bhttp::error::need_more) co_return error;
    }
    if (buffer.size() >= header_bytes) co_return make_error_code(bhttp::error::header_limit);
    auto [read_error, read] = co_await socket.async_read_some(buffer.prepare(header_bytes - buffer.size()), kNoThrow);
    if (read_error) co_return read_error;
    buffer.commit(read);
  }
}

// The response's status line and fields, as one block of text.
std::string head_text(const bhttp::response<bhttp::empty_body>& head) {
  std::string text;
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  serializer.split(true);
  beast::error_code error;
  while (!serializer.is_header_done() && !error) {
    serializer.next(error, [&](beast::error_code&, const auto& buffers) {
      for (const auto piece : beast::buffers_range_ref(buffers))
        text.append(static_cast<const char*>(piece.data()), piece.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return text;
}

// Writes what the non-blocking socket takes at once: the bytes written, or
// -1 with errno set (EAGAIN when it is full).
ssize_t send_now(int fd, std::string_view first, std::string_view second, bool more_follows) {
  iovec pieces[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = second.empty() ? 1 : 2;
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | (more_follows ? MSG_MORE : 0));
    if (sent >= 0 || errno != EINTR) return sent;
  }
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(core::Runtime& runtime, Limits limits, PeerFilter admit)
      : runtime(runtime),
        limits(std::move(limits)),
        admit(std::move(admit)),
        accept_strand(asio::make_strand(runtime.io())),
        acceptor(accept_strand) {}

  struct Open {
    Strand strand;
    tcp::socket* socket = nullptr;
    // What the choice of a connection to close when full looks at.
    bool awaiting_head = true;
    bool answered_before = false;
    Clock::time_point waiting_since;
    // Bytes a second the peer takes of the answer being written, once the
    // rate guard has seen enough to say.
    std::optional<std::uint64_t> taking_rate;
    bool evicted = false;  // its close is on the way: no longer counted
  };

  core::Runtime& runtime;
  Handler handler;
  Limits limits;
  PeerFilter admit;
  Strand accept_strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Open> open;  // under mutex
  std::size_t evicted = 0;             // under mutex: entries of open marked evicted
  asio::steady_timer accept_pause{accept_strand};  // on accept_strand
  bool accepting = false;              // under mutex: the accept loop runs
  bool accept_paused = false;          // under mutex: the loop waits for room or descriptors
  core::AsyncEvent all_ended;          // set once stopped with nothing left running

  void maybe_ended() {
    {
      std::lock_guard lock(mutex);
      if (!stopped || accepting || !open.empty()) return;
    }
    all_ended.set();
  }

  core::Task<void> accept_loop();
  core::Task<bool> take(Strand strand, tcp::socket socket);
  // On accept_strand; whatever frees room or descriptors cuts it short.
  core::Task<void> pause_accepting(std::chrono::milliseconds longest);
  // Under mutex: cuts a pause short, if the loop is in one.
  void wake_accepting() {
    if (!accept_paused) return;
    accept_paused = false;
    asio::post(accept_strand, [self = shared_from_this()] { self->accept_pause.cancel(); });
  }
  // Under mutex.
  bool full() const { return open.size() - evicted >= limits.max_connections; }
  std::map<std::uint64_t, Open>::iterator eviction_candidate();
  bool evict_one();
  void note_awaiting_head(std::uint64_t id, bool awaiting, bool answered);
  void note_taking_rate(std::uint64_t id, std::optional<std::uint64_t> rate);
  core::Task<void> serve(tcp::socket socket, std::uint64_t id, std::string peer_address);
  core::Task<bool> write_response(tcp::socket& socket, ConnectionDeadline& deadline, std::uint64_t id,
                                  Response response, bool head_only, bool keep_alive);
  // Once the answer waits for the peer: from then on its pace is watched.
  void watch_rate(std::optional<SendRateGuard>& guard, tcp::socket& socket, std::uint64_t id);
  // Closes the connection's socket if it is still open; on its strand only.
  void close_connection(std::uint64_t id) {
    std::lock_guard lock(mutex);
    const auto found = open.find(id);
    if (found == open.end() || found->second.socket == nullptr) return;
    beast::error_code ignored;
    found->second.socket->close(ignored);
  }

  void forget(std::uint64_t id) {
    {
      std::lock_guard lock(mutex);
      const auto found = open.find(id);
      if (found != open.end()) {
        if (found->second.evicted) --evicted;
        open.erase(found);
      }
      wake_accepting();
    }
    maybe_ended();
  }
};

// Who makes room, first to last: the connection that has waited longest
// for its first request head (a peer that holds sockets open without asking
// for anything gives way to one that asks); the one whose peer takes an
// answer furthest below the minimum rate, without waiting for the rate
// guard's whole window; the one idle longest between requests. Connections
// at work on a request at a fair pace are never chosen.
std::map<std::uint64_t, Server::State::Open>::iterator Server::State::eviction_candidate() {
  using Rank = std::tuple<int, std::uint64_t, Clock::time_point>;
  const auto rank = [this](const Open& entry) -> std::optional<Rank> {
    if (entry.evicted) return std::nullopt;
    if (entry.awaiting_head) return Rank(entry.answered_before ? 2 : 0, 0, entry.waiting_since);
    if (entry.taking_rate && limits.min_send_rate && *entry.taking_rate < *limits.min_send_rate)
      return Rank(1, *entry.taking_rate, {});
    return std::nullopt;
  };
  auto best = open.end();
  std::optional<Rank> best_rank;
  for (auto it = open.begin(); it != open.end(); ++it) {
    const std::optional<Rank> candidate = rank(it->second);
    if (candidate && (!best_rank || *candidate < *best_rank)) {
      best = it;
      best_rank = candidate;
    }
  }
  return best;
}

bool Server::State::evict_one() {
  const auto victim = eviction_candidate();
  if (victim == open.end()) return false;
  victim->second.evicted = true;
  ++evicted;
  asio::post(victim->second.strand, [self = shared_from_this(), id = victim->first] { self->close_connection(id); });
  return true;
}

void Server::State::note_awaiting_head(std::uint64_t id, bool awaiting, bool answered) {
  std::lock_guard lock(mutex);
  Open& entry = open.at(id);
  entry.awaiting_head = awaiting;
  entry.answered_before = entry.answered_before || answered;
  entry.taking_rate.reset();
  if (awaiting) entry.waiting_since = Clock::now();
  // An idle connection can make room for a peer the loop holds back.
  if (awaiting) wake_accepting();
}

void Server::State::note_taking_rate(std::uint64_t id, std::optional<std::uint64_t> rate) {
  std::lock_guard lock(mutex);
  const auto found = open.find(id);
  if (found == open.end()) return;
  found->second.taking_rate = rate;
  if (rate && limits.min_send_rate && *rate < *limits.min_send_rate) wake_accepting();
}

core::Task<void> Server::State::pause_accepting(std::chrono::milliseconds longest) {
  accept_pause.expires_after(longest);
  co_await accept_pause.async_wait(kNoThrow);
}

core::Task<void> Server::State::accept_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    bool no_room = false;
    {
      std::lock_guard lock(mutex);
      // Every connection is at work: the next peer waits in the listen
      // queue, in its turn, rather than being taken only to be closed.
      no_room = full() && eviction_candidate() == open.end();
      accept_paused = no_room;
    }
    if (no_room) {
      co_await pause_accepting(kBusyRecheck);
      continue;
    }
    Strand strand = asio::make_strand(runtime.io());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    for (std::size_t taken = 1;; ++taken) {
      if (ec) {
        if (ec == asio::error::operation_aborted || stopped) break;
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        // The peer stays queued and the listener readable: trying again at
        // once would take a whole core and starve every connection.
        if (out_of_descriptors(ec)) {
          {
            std::lock_guard lock(mutex);
            accept_paused = true;
          }
          co_await pause_accepting(kOutOfDescriptorsPause);
          break;
        }
      } else if (!co_await take(strand, std::move(socket))) {
        break;  // stopped
      }
      if (taken == kAcceptBatch || stopped) break;
      {
        std::lock_guard lock(mutex);
        if (full() && eviction_candidate() == open.end()) break;
      }
      strand = asio::make_strand(runtime.io());
      socket = acceptor.accept(strand, ec);  // the listener does not block: would_block when none is queued
    }
  }
  {
    std::lock_guard lock(mutex);
    accepting = false;
  }
  maybe_ended();
}

core::Task<bool> Server::State::take(Strand strand, tcp::socket socket) {
  beast::error_code peer_error;
  const tcp::endpoint remote = socket.remote_endpoint(peer_error);
  if (peer_error) co_return true;  // gone before it was taken
  if (admit) {
    Peer peer;
    peer.is_ipv4 = remote.address().is_v4();
    if (peer.is_ipv4) peer.ipv4 = remote.address().to_v4().to_uint();
    peer.text = remote.address().to_string();
    if (!admit(peer)) co_return true;  // closed here, before anything is read
  }
  // Held back by the kernel until it spoke or its time ran out, a peer with
  // nothing to read has been silent all along (or came in a flood that
  // filled the kernel's queue): it would only take the place of another.
  bool silent = false;
  if (limits.defer_silent_peers) {
    beast::error_code unreadable;
    silent = socket.available(unreadable) == 0 || unreadable;
  }
  // Every connection may have got to work while the loop waited for this
  // peer: it then waits, taken but unread, for the first to end.
  std::optional<std::uint64_t> id;
  while (!stopped) {
    {
      std::lock_guard lock(mutex);
      if (full() && silent) co_return true;
      if (!full() || evict_one()) {
        id = next_id++;
        open.emplace(*id, Open{strand, nullptr, true, false, Clock::now(), std::nullopt, false});
        break;
      }
      accept_paused = true;
    }
    co_await pause_accepting(kBusyRecheck);
  }
  if (!id) co_return false;  // stopped; the socket closes here
  // The state outlives the connection even when the server and its loop
  // are gone before the connection first runs.
  asio::co_spawn(strand, serve(std::move(socket), *id, remote.address().to_string()),
                 [self = shared_from_this()](std::exception_ptr) {});
  co_return true;
}

core::Task<void> Server::State::serve(tcp::socket socket, std::uint64_t id, std::string peer_address) {
  auto self = shared_from_this();
  bool evicted_before_start = false;
  {
    std::lock_guard lock(mutex);
    Open& entry = open.at(id);
    entry.socket = &socket;
    // Chosen to make room before it ran: its close found no socket to close.
    evicted_before_start = entry.evicted;
  }
  if (evicted_before_start) {
    beast::error_code ignored;
    socket.close(ignored);
    forget(id);
    co_return;
  }
  {
    // A head and a file body sent in two calls must not wait for the
    // peer's delayed ACK (~40 ms); the head goes with MSG_MORE instead.
    // Writes are tried at once and wait in the reactor only when full.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.native_non_blocking(true, ignored);
  }
  ConnectionDeadline deadline(socket);
  // The whole life of the connection is bounded, however active it is.
  std::optional<asio::steady_timer> age;
  if (limits.max_connection_age) {
    age.emplace(socket.get_executor());
    age->expires_after(*limits.max_connection_age);
    // Looked up rather than captured: a completion already queued when the
    // connection ends still runs, after the socket is gone.
    age->async_wait([self, id](const boost::system::error_code& ec) {
      if (!ec) self->close_connection(id);
    });
  }
  beast::flat_buffer buffer(limits.header_bytes);
  bool answered = false;
  while (!stopped) {
    note_awaiting_head(id, true, answered);
    BodyParser parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    // The head is read alone; a handler that wants the body sets its own
    // bound before reading it (a Content-Length is checked against it then).
    parser.body_limit(boost::none);
    deadline.expires_after(limits.read_timeout);
    const beast::error_code read_error = co_await read_request_head(socket, buffer, parser, limits.header_bytes);
    if (read_error) break;
    note_awaiting_head(id, false, answered);
    const auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    deadline.expires_never();
    if (const std::optional<int> refusal = framing_refusal(request.headers)) {
      Response refused;
      refused.status = *refusal;
      co_await write_response(socket, deadline, id, std::move(refused), false, false);
      break;
    }
    if (!limits.accept_bodies && !parser.is_done()) break;
    request.peer_address = peer_address;
    // Not a coroutine itself: the references travel as the coroutine's
    // parameters, not as captures of a closure that may move.
    if (limits.accept_bodies)
      request.read_body = [&socket, &buffer, &parser](std::size_t limit, std::chrono::milliseconds timeout) {
      return read_request_body(socket, buffer, parser, limit, timeout);
    };
    bool keep_alive = message.keep_alive();
    const bool head_only = message.method() == bhttp::verb::head;
    Response response = co_await handler(std::move(request));
    // A body nobody read still stands between this request and the next.
    if (!parser.is_done()) keep_alive = false;
    if (!co_await write_response(socket, deadline, id, std::move(response), head_only, keep_alive) || !keep_alive)
      break;
    answered = true;
  }
  if (age) age->cancel();
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  forget(id);
}

void Server::State::watch_rate(std::optional<SendRateGuard>& guard, tcp::socket& socket, std::uint64_t id) {
  if (guard || !limits.min_send_rate) return;
  // Runs on this connection's strand, while the guard lives.
  auto report = [self = shared_from_this(), id](std::uint64_t rate) { self->note_taking_rate(id, rate); };
  guard.emplace(socket, *limits.min_send_rate, limits.send_rate_window, std::move(report));
}

core::Task<bool> Server::State::write_response(tcp::socket& socket, ConnectionDeadline& deadline, std::uint64_t id,
                                               Response response, bool head_only, bool keep_alive) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), 11};
  for (const auto& [name, value] : response.headers) head.insert(name, value);
  const std::uint64_t length = response.file_body ? response.file_body->length : response.body.size();
  if (!find_header(response.headers, "Content-Length")) head.content_length(length);
  head.keep_alive(keep_alive);
  const std::string head_bytes = head_text(head);
  const bool file_follows = !head_only && response.file_body && response.file_body->length > 0;
  const std::string_view body = head_only || response.file_body ? std::string_view() : std::string_view(response.body);
  // A peer that takes the answer at once needs no watching; one that makes
  // the answer wait is watched from that moment, so a slow reader is still
  // closed within the rate guard's window.
  std::optional<SendRateGuard> rate_guard;
  const int fd = socket.native_handle();

  // The head and a body in memory leave in one call; a file's first bytes
  // join the head's segment (MSG_MORE) instead of following it alone.
  std::size_t done = 0;
  const std::size_t total = head_bytes.size() + body.size();
  while (done < total) {
    std::string_view first = head_bytes, second = body;
    if (done < head_bytes.size()) {
      first.remove_prefix(done);
    } else {
      first = body.substr(done - head_bytes.size());
      second = {};
    }
    const ssize_t sent = send_now(fd, first, second, file_follows);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    watch_rate(rate_guard, socket, id);
    deadline.expires_after(limits.write_timeout);
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
    deadline.expires_never();
    if (wait_error) co_return false;
  }
  if (!file_follows) co_return true;

  // Streamed by the kernel from the file to the socket (sendfile), nothing
  // in our memory. When the socket is full the loop waits for room, bounded
  // by the write timeout. A failed or short read after the head can only
  // end the connection, so the peer sees a body shorter than announced
  // rather than wrong bytes.
  const int file = response.file_body->file.get();
  off_t offset = static_cast<off_t>(response.file_body->offset);
  std::uint64_t left = response.file_body->length;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, limits.sendfile_step));
    const ssize_t sent = sendfile_without_sigpipe(fd, file, &offset, want);
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return false;  // the file ended early
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    watch_rate(rate_guard, socket, id);
    deadline.expires_after(limits.write_timeout);
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
    deadline.expires_never();
    if (wait_error) co_return false;
  }
  co_return true;
}

Result<std::unique_ptr<Server>> Server::start_loopback(core::Runtime& runtime, Handler handler,
                                                       Limits limits) {
  ListenOptions options;
  options.ipv4_address = asio::ip::address_v4::loopback().to_uint();
  options.limits = std::move(limits);
  auto server = bind(runtime, std::move(options));
  if (!server) return fail_text(ErrorKind::Io, "Could not listen on the loopback address: " + server.error().text());
  (*server)->serve(std::move(handler));
  return server;
}

Result<std::unique_ptr<Server>> Server::bind(core::Runtime& runtime, ListenOptions options) {
  auto state = std::make_shared<State>(runtime, std::move(options.limits), std::move(options.admit));
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::address_v4(options.ipv4_address), options.port);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // The loop takes the peers already queued without waiting for one more.
  if (!ec) state->acceptor.non_blocking(true, ec);
  if (!ec && state->limits.defer_silent_peers) {
    using DeferAccept = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_DEFER_ACCEPT>;
    state->acceptor.set_option(DeferAccept(static_cast<int>(state->limits.defer_silent_peers->count())), ec);
  }
  if (ec) return fail_text(ErrorKind::Io, ec.message());
  const tcp::endpoint local = state->acceptor.local_endpoint(ec);
  if (ec) return fail_text(ErrorKind::Io, ec.message());
  state->port = local.port();
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

void Server::serve(Handler handler) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->handler) return;
    state_->accepting = true;
  }
  state_->handler = std::move(handler);
  asio::co_spawn(state_->accept_strand, state_->accept_loop(), asio::detached);
}

core::Task<void> Server::ended() { co_await state_->all_ended.wait(); }

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return state_->port; }

void Server::stop() {
  if (state_->stopped.exchange(true)) return;
  state_->maybe_ended();
  asio::post(state_->accept_strand, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
    state->accept_pause.cancel();
  });
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, open] : state_->open) {
    // Closed on the connection's own strand, if it is still there by then.
    asio::post(open.strand, [state = state_, id] { state->close_connection(id); });
  }
}

bool header_names_equal(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x | 0x20) == (y | 0x20);
  });
}

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (header_names_equal(key, name)) return &value;
  return nullptr;
}

}  // namespace tx::http
