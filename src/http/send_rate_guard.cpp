#include "http/send_rate_guard.h"

#include <deque>

#include <boost/asio/steady_timer.hpp>

#include "http/peer_progress.h"

namespace tx::http {

namespace {
constexpr std::chrono::seconds kSampleEvery{1};
// Ticks after the burst before a rate is reported.
constexpr std::size_t kReportAfter = 2;
}  // namespace

// Samples what the peer acknowledged once a second. The window slides, so
// the burst that fills the kernel's buffers when an answer starts does not
// buy a stalled peer more than one window.
struct SendRateGuard::Watch : std::enable_shared_from_this<SendRateGuard::Watch> {
  Watch(boost::asio::ip::tcp::socket& socket, std::size_t min_rate, std::chrono::seconds window, RateReport report)
      : socket(&socket),
        timer(socket.get_executor()),
        samples_per_window(static_cast<std::size_t>(std::max<std::int64_t>(1, window / kSampleEvery))),
        min_bytes(min_rate * static_cast<std::size_t>(window.count())),
        report(std::move(report)) {}

  boost::asio::ip::tcp::socket* socket;
  boost::asio::steady_timer timer;
  std::size_t samples_per_window;
  std::uint64_t min_bytes;
  RateReport report;
  std::deque<std::uint64_t> acked;  // one sample a tick, oldest first
  std::size_t taken = 0;            // samples ever taken
  bool active = true;

  void report_rate() {
    // The sample before the burst is left out while it is still in the window.
    const std::size_t from = taken == acked.size() ? 1 : 0;
    if (!report || acked.size() < from + kReportAfter + 1) return;
    const std::size_t ticks = acked.size() - 1 - from;
    report((acked.back() - acked[from]) / ticks);
  }

  void sample() {
    const auto now = bytes_acked_by_peer(socket->native_handle());
    if (!now) return;  // nothing to measure by: left to the write timeout
    acked.push_back(*now);
    ++taken;
    if (acked.size() > samples_per_window) {
      if (acked.back() - acked.front() < min_bytes) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
      }
      acked.pop_front();
    }
    report_rate();
    timer.expires_after(kSampleEvery);
    // A tick already queued when the guard ends still runs: it finds the
    // watch inactive and the socket is not touched.
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec && self->active) self->sample();
    });
  }
};

SendRateGuard::SendRateGuard(boost::asio::ip::tcp::socket& socket, std::size_t min_rate,
                             std::chrono::seconds window, RateReport report)
    : watch_(std::make_shared<Watch>(socket, min_rate, window, std::move(report))) {
  watch_->sample();
}

SendRateGuard::~SendRateGuard() {
  watch_->active = false;
  watch_->timer.cancel();
}

}  // namespace tx::http
