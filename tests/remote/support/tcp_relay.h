// A TCP relay on 127.0.0.1 between a client under test and a real server,
// which the test can break part way: after a given number of further bytes
// from the server it either passes nothing more on (a server that stalls)
// or closes both sides (a dropped connection). One connection, served on a
// thread of its own until the relay goes.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace tx::test {

class TcpRelay {
 public:
  enum class Break { Stall, Drop };

  explicit TcpRelay(std::uint16_t server_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Breaks the connection once `bytes` more have come from the server.
  void break_after(std::uint64_t bytes, Break how);

 private:
  void serve();
  // How many of `got` bytes from the server go on; sets `broken` when the
  // break comes with them.
  std::size_t passed_on(std::size_t got, std::optional<Break>& broken);

  std::uint16_t server_port_ = 0;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  int stop_ = -1;
  std::mutex mutex_;
  std::optional<Break> break_;
  std::uint64_t bytes_left_ = 0;
  std::thread thread_;
};

}  // namespace tx::test
