// An HTTP/1.1 server on the runtime's workers: each connection reads one
// request head at a time (no request bodies), hands it to the handler and
// writes the answer, a body in memory or a file sent by the kernel, with
// keep-alive. Limits bound the head's size, the connections open at once
// and the time a peer may stay silent or stop reading.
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

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  HeaderList headers;  // in the order sent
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
};

using Handler = std::function<core::Task<Response>(Request)>;

struct Limits {
  std::size_t header_bytes = 16 * 1024;
  std::size_t max_connections = 256;
  // Silence allowed before a request head is complete.
  std::chrono::milliseconds read_timeout{30'000};
  // Time allowed for the peer to make room for more of an answer.
  std::chrono::milliseconds write_timeout{60'000};
};

class Server {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  static Result<std::unique_ptr<Server>> start_loopback(core::Runtime& runtime, Handler handler,
                                                         Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Closes the listener and every open connection; idempotent.
  void stop();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A header's value (names compared without regard to case), or null.
const std::string* find_header(const HeaderList& headers, std::string_view name);

}  // namespace tx::http
