/*
 * Forwards bytes both ways between one accepted client and a server on loopback, on a single
 * thread that the constructor starts and the destructor ends. Client bytes go on unchanged, while
 * server bytes first pass through passed_on, which counts down the budget set by break_after under
 * the mutex and tells the loop when to stall or drop. The destructor signals an eventfd that each
 * poll watches, and joins the thread before closing the descriptors it uses.
 */
#include "remote/support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "test_support/wait_deadline.h"

namespace tx::test {
namespace {

sockaddr_in relay_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// send may take only part of the data, so the loop moves on until nothing is left. A size of zero
// succeeds without a call, as happens after break_after(0).
bool relay_send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error return here; otherwise SIGPIPE could end the whole
    // test process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

class RelaySocket {
 public:
  explicit RelaySocket(int fd = -1) : fd_(fd) {}
  ~RelaySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

TcpRelay::TcpRelay(std::uint16_t server_port) : server_port_(server_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then writes back into the address.
  sockaddr_in address = relay_loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("the relay cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since serve reads both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

TcpRelay::~TcpRelay() {
  const std::uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(stop_);
}

void TcpRelay::break_after(std::uint64_t bytes, Break how) {
  std::lock_guard lock(mutex_);
  break_ = how;
  bytes_left_ = bytes;
}

std::size_t TcpRelay::passed_on(std::size_t got, std::optional<Break>& broken) {
  std::lock_guard lock(mutex_);
  if (!break_) return got;
  // With a budget of 100, a first read of 64 passes whole and leaves 36; a second of 50 passes 36
  // and brings the break.
  const std::size_t passed = static_cast<std::size_t>(std::min<std::uint64_t>(got, bytes_left_));
  bytes_left_ -= passed;
  if (bytes_left_ == 0) broken = break_;
  return passed;
}

// Every wait here ends at the stop event or the test's deadline, so the
// relay never outlives its test.
void TcpRelay::serve() {
  const auto until = std::chrono::steady_clock::now() + wait_deadline();
  pollfd waiting[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
  if (::poll(waiting, 2, poll_milliseconds_left(until)) <= 0 || (waiting[1].revents & POLLIN) != 0) return;
  const RelaySocket client(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
  const RelaySocket server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in target = relay_loopback(server_port_);
  if (client.get() < 0 || ::connect(server.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    return;
  }
  char buffer[64 * 1024];
  for (;;) {
    pollfd ready[3] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(ready, 3, poll_milliseconds_left(until)) <= 0 || (ready[2].revents & POLLIN) != 0) return;
    // Any event counts, not just POLLIN, so that a hang-up or error reaches recv and ends the
    // relay.
    if (ready[0].revents != 0) {
      const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
      if (got <= 0 || !relay_send_all(server.get(), buffer, static_cast<std::size_t>(got))) return;
    }
    if (ready[1].revents != 0) {
      const ssize_t got = ::recv(server.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;
      std::optional<Break> broken;
      const std::size_t passed = passed_on(static_cast<std::size_t>(got), broken);
      if (!relay_send_all(client.get(), buffer, passed)) return;
      if (broken == Break::Drop) return;
      // Both sockets stay open but unread, so the client sees silence and not a close.
      if (broken == Break::Stall) {
        pollfd until_stopped{stop_, POLLIN, 0};
        (void)::poll(&until_stopped, 1, poll_milliseconds_left(until));
        return;
      }
    }
  }
}

}  // namespace tx::test
