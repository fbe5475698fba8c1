// An HTTP/1.1 server on the runtime's workers: each connection reads one
// request head at a time, hands it to the handler (which may read a bounded
// body) and writes the answer, a body in memory or a file sent by the kernel,
// with keep-alive. Limits bound the head's size, the connections open at
// once, the time a peer may stay silent or stop reading and a connection's
// whole life. A listener on a network address filters peers before it reads
// a byte from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/runtime.h"
#include "platform/file_handle.h"

namespace tx::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Reads the request's body: at most `limit` bytes, all of it within
// `timeout`. Null for a body that is longer, slower or unreadable; the
// connection then stays open for the handler's answer and ends after it.
using BodyReader = std::function<core::Task<std::optional<std::string>>(std::size_t limit,
                                                                        std::chrono::milliseconds timeout)>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  HeaderList headers;  // in the order sent
  // The peer's IP address in its usual text form; empty when unknown.
  std::string peer_address;
  // Valid while the handler runs; a body left unread ends the connection
  // after the answer. Null where nothing serves bodies.
  BodyReader read_body;
};

// Bytes of an open file sent as the body, read while they are written.
struct FileBody {
  platform::FileHandle file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Response {
  int status = 200;
  // Sent in this order; a Content-Length is added when missing.
  HeaderList headers;
  std::string body;
  std::optional<FileBody> file_body;  // sent in place of body when present
  // Let go once the answer has been written out or its connection dropped:
  // what the handler set aside for the answer (memory it counts) stays set
  // aside while a peer that does not read keeps the body waiting.
  std::shared_ptr<void> held_until_sent;
};

using Handler = std::function<core::Task<Response>(Request)>;

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  // When this many are open, a new peer takes the place of, in this order:
  // the connection that has waited longest for its first request head, the
  // one whose peer takes an answer furthest below `min_send_rate`, the one
  // idle longest between requests. When none of them can go, new peers wait
  // in the listen queue until a connection ends.
  std::size_t max_connections = 256;
  // Silence allowed before a request head is complete.
  std::chrono::milliseconds read_timeout{30'000};
  // Time allowed for the peer to make room for more of an answer.
  std::chrono::milliseconds write_timeout{60'000};
  // When set, a peer that takes less than this many bytes a second of an
  // answer, over any `send_rate_window`, loses its connection.
  std::optional<std::size_t> min_send_rate;
  std::chrono::seconds send_rate_window{15};
  // A connection is closed this long after it was accepted, however busy.
  std::optional<std::chrono::seconds> max_connection_age;
  // Off: a request that carries a body ends its connection unanswered.
  bool accept_bodies = false;
  // When set, the kernel holds a new peer back until its first bytes come or
  // this long has passed, so sockets that never say anything take no
  // connection from anyone. A peer taken without a byte to read while every
  // connection is open then gets none either: it is closed at once.
  std::optional<std::chrono::seconds> defer_silent_peers;
  // Bytes handed to the kernel per sendfile call.
  std::size_t sendfile_step = std::size_t{1} << 30;
};

// A peer as the listener sees it before reading from it.
struct Peer {
  bool is_ipv4 = false;
  std::uint32_t ipv4 = 0;  // host order; meaningful when is_ipv4
  std::string text;
};
// True admits the connection; false closes it unread and unanswered.
using PeerFilter = std::function<bool(const Peer& peer)>;

struct ListenOptions {
  std::uint32_t ipv4_address = 0;  // host order
  std::uint16_t port = 0;          // 0: the system picks one
  Limits limits;
  PeerFilter admit;  // null admits every peer
};

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  static Result<std::unique_ptr<Server>> start_loopback(core::Runtime& runtime, Handler handler,
                                                         Limits limits = {});
  // Binds and listens on one IPv4 address; accepts nothing until serve().
  static Result<std::unique_ptr<Server>> bind(core::Runtime& runtime, ListenOptions options);
  // Starts accepting, every request going to the handler. Once only.
  void serve(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every open connection; idempotent.
  void stop();
  // Returns once, after stop(), the accept loop and every connection have
  // ended (a handler still running keeps its connection until it answers).
  core::Task<void> ended();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Header names are compared without regard to case.
bool header_names_equal(std::string_view a, std::string_view b);
// A header's value, or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

}  // namespace tx::http
