// The time a connection's current step (reading a head, making room for an
// answer) may take. Moving the deadline is a field write: one timer per
// connection wakes at the deadline it last saw and looks again, so a request
// on a busy keep-alive connection arms and cancels nothing.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tx::http {

class ConnectionDeadline {
 public:
  // On the socket's own executor, as every use of the socket is; the socket
  // is closed when a deadline passes, so the operation waiting fails.
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expires_after(std::chrono::steady_clock::duration within);
  void expires_never();

  struct Watch;

 private:
  std::shared_ptr<Watch> watch_;
};

}  // namespace tx::http
