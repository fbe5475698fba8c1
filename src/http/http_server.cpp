#include "http/http_server.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace tx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return (x | 0x20) == (y | 0x20);
  });
}

}  // namespace

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(core::Runtime& runtime, Handler handler, Limits limits)
      : runtime(runtime),
        handler(std::move(handler)),
        limits(limits),
        accept_strand(asio::make_strand(runtime.io())),
        acceptor(accept_strand) {}

  struct Open {
    Strand strand;
    beast::tcp_stream* stream;
  };

  core::Runtime& runtime;
  Handler handler;
  Limits limits;
  Strand accept_strand;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Open> open;  // under mutex

  core::Task<void> accept_loop();
  core::Task<void> serve(tcp::socket socket, std::uint64_t id);
  core::Task<bool> write_response(beast::tcp_stream& stream, Response response, bool head_only,
                                  bool keep_alive);
  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    open.erase(id);
  }
};

core::Task<void> Server::State::accept_loop() {
  auto self = shared_from_this();
  while (!stopped) {
    Strand strand = asio::make_strand(runtime.io());
    auto [ec, socket] = co_await acceptor.async_accept(strand, kNoThrow);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped) break;
      continue;  // a peer that went away before it was taken
    }
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex);
      if (open.size() >= limits.max_connections) continue;  // the socket closes here
      id = next_id++;
      open.emplace(id, Open{strand, nullptr});
    }
    asio::co_spawn(strand, self->serve(std::move(socket), id),
                   asio::detached);
  }
}

core::Task<void> Server::State::serve(tcp::socket socket, std::uint64_t id) {
  auto self = shared_from_this();
  // A response's head and its body go out as separate writes; with Nagle's
  // rule the next response's head would wait for the peer's delayed
  // acknowledgement of the last body segment.
  beast::error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);
  beast::tcp_stream stream(std::move(socket));
  {
    std::lock_guard lock(mutex);
    open.at(id).stream = &stream;
  }
  beast::flat_buffer buffer;
  while (!stopped) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.header_bytes));
    parser.body_limit(0);  // nothing here takes a request body
    stream.expires_after(limits.read_timeout);
    auto [read_error, read_bytes] = co_await bhttp::async_read(stream, buffer, parser, kNoThrow);
    if (read_error) break;
    const auto& message = parser.get();
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message)
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    const bool keep_alive = message.keep_alive();
    const bool head_only = message.method() == bhttp::verb::head;
    stream.expires_never();
    Response response = co_await handler(std::move(request));
    if (!co_await write_response(stream, std::move(response), head_only, keep_alive) || !keep_alive)
      break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  forget(id);
}

core::Task<bool> Server::State::write_response(beast::tcp_stream& stream, Response response,
                                               bool head_only, bool keep_alive) {
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), 11};
  for (const auto& [name, value] : response.headers) head.insert(name, value);
  const std::uint64_t length = response.file_body ? response.file_body->length : response.body.size();
  if (!find_header(response.headers, "Content-Length")) head.content_length(length);
  head.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::empty_body> serializer{head};
  stream.expires_after(limits.write_timeout);
  auto [head_error, head_bytes] = co_await bhttp::async_write_header(stream, serializer, kNoThrow);
  if (head_error) co_return false;
  if (head_only) co_return true;

  if (!response.file_body) {
    stream.expires_after(limits.write_timeout);
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(response.body), kNoThrow);
    co_return !error;
  }
  // Streamed by the kernel from the file to the socket (sendfile), nothing
  // in our memory. The socket is non-blocking: when it is full the loop
  // waits for room, bounded by the write timeout. A failed or short read
  // after the head can only end the connection, so the peer sees a body
  // shorter than announced rather than wrong bytes.
  const int fd = response.file_body->file.get();
  tcp::socket& socket = stream.socket();
  socket.native_non_blocking(true);
  off_t offset = static_cast<off_t>(response.file_body->offset);
  std::uint64_t left = response.file_body->length;
  asio::steady_timer deadline(socket.get_executor());
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    const ssize_t sent = ::sendfile(socket.native_handle(), fd, &offset, want);
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return false;  // the file ended early
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    deadline.expires_after(limits.write_timeout);
    deadline.async_wait([&socket](const boost::system::error_code& ec) {
      if (!ec) socket.cancel();
    });
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, kNoThrow);
    deadline.cancel();
    if (wait_error) co_return false;
  }
  co_return true;
}

Result<std::unique_ptr<Server>> Server::start_loopback(core::Runtime& runtime, Handler handler,
                                                       Limits limits) {
  auto state = std::make_shared<State>(runtime, std::move(handler), limits);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  state->acceptor.open(endpoint.protocol(), ec);
  if (!ec) state->acceptor.bind(endpoint, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_text(ErrorKind::Io, "Could not listen on the loopback address: " + ec.message());
  state->port = state->acceptor.local_endpoint().port();
  asio::co_spawn(state->accept_strand, state->accept_loop(), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return state_->port; }

void Server::stop() {
  if (state_->stopped.exchange(true)) return;
  asio::post(state_->accept_strand, [state = state_] {
    beast::error_code ignored;
    state->acceptor.close(ignored);
  });
  std::lock_guard lock(state_->mutex);
  for (const auto& [id, open] : state_->open) {
    // Closed on the connection's own strand, if it is still there by then.
    asio::post(open.strand, [state = state_, id] {
      std::lock_guard inner(state->mutex);
      const auto found = state->open.find(id);
      if (found == state->open.end() || found->second.stream == nullptr) return;
      beast::error_code ignored;
      found->second.stream->socket().close(ignored);
    });
  }
}

const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return &value;
  return nullptr;
}

}  // namespace tx::http
