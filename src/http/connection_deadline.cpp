#include "http/connection_deadline.h"

namespace tx::http {

using Clock = std::chrono::steady_clock;

struct ConnectionDeadline::Watch : std::enable_shared_from_this<ConnectionDeadline::Watch> {
  explicit Watch(boost::asio::ip::tcp::socket& socket) : socket(&socket), timer(socket.get_executor()) {}

  boost::asio::ip::tcp::socket* socket;
  boost::asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool armed = false;
  Clock::time_point armed_for{};
  bool active = true;

  void arm() {
    armed = true;
    armed_for = deadline;
    timer.expires_at(deadline);
    // A wake already queued when the owner ends still runs: it finds the
    // watch inactive and the socket is not touched.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec == boost::asio::error::operation_aborted || !self->active) return;
      self->armed = false;
      self->woke();
    });
  }

  void woke() {
    if (deadline == Clock::time_point::max()) return;
    if (Clock::now() < deadline) {
      arm();
      return;
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }
};

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : watch_(std::make_shared<Watch>(socket)) {}

ConnectionDeadline::~ConnectionDeadline() {
  watch_->active = false;
  if (watch_->armed) watch_->timer.cancel();
}

void ConnectionDeadline::expires_after(Clock::duration within) {
  watch_->deadline = Clock::now() + within;
  // Only a deadline earlier than the wake already set needs the timer moved.
  if (!watch_->armed) {
    watch_->arm();
  } else if (watch_->deadline < watch_->armed_for) {
    watch_->timer.cancel();
    watch_->arm();
  }
}

void ConnectionDeadline::expires_never() { watch_->deadline = Clock::time_point::max(); }

}  // namespace tx::http
