// Ends a connection whose peer takes an answer too slowly. A peer that
// reads a few bytes a second keeps its connection busy for as long as the
// file lasts, and enough of them fill every connection the server allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace tx::http {

// Watches while it lives, on the socket's own executor (which must be the
// connection's strand, as every other use of the socket is). The socket is
// closed when the peer has acknowledged less than `min_rate` bytes a second
// over the last `window`, so the write in progress fails.
class SendRateGuard {
 public:
  SendRateGuard(boost::asio::ip::tcp::socket& socket, std::size_t min_rate, std::chrono::seconds window);
  ~SendRateGuard();
  SendRateGuard(const SendRateGuard&) = delete;
  SendRateGuard& operator=(const SendRateGuard&) = delete;

  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace tx::http
