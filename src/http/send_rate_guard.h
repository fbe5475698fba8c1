// Ends a connection whose peer takes an answer too slowly. A peer that
// reads a few bytes a second keeps its connection busy for as long as the
// file lasts, and enough of them fill every connection the server allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace tx::http {

// Watches while it lives, on the socket's own executor (which must be the
// connection's strand, as every other use of the socket is). The socket is
// closed when the peer has acknowledged less than `min_rate` bytes a second
// over the last `window`, so the write in progress fails.
class SendRateGuard {
 public:
  // Told, on each tick once the answer's first second (the burst that fills
  // the kernel's buffers) is two seconds behind, the bytes a second the
  // peer has taken since, over the window at most.
  using RateReport = std::function<void(std::uint64_t bytes_per_second)>;

  SendRateGuard(boost::asio::ip::tcp::socket& socket, std::size_t min_rate, std::chrono::seconds window,
                RateReport report = {});
  ~SendRateGuard();
  SendRateGuard(const SendRateGuard&) = delete;
  SendRateGuard& operator=(const SendRateGuard&) = delete;

  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace tx::http
