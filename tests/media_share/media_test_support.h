// Helpers the media server's tests share: reading DIDL text back out of a
// Browse answer, and a subscriber's callback address that takes one NOTIFY.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "test_support/wait_deadline.h"

namespace tx::share::media_test_support {

// The five entities escape_html writes, read back.
inline std::string unescape(std::string text) {
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

inline std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A listener on `address` that takes one request, reads it to the end of
// its body and answers 200.
class OneRequestListener {
 public:
  explicit OneRequestListener(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = ::inet_addr(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::listen(fd_, 4);
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~OneRequestListener() { ::close(fd_); }
  OneRequestListener(const OneRequestListener&) = delete;
  OneRequestListener& operator=(const OneRequestListener&) = delete;
  std::uint16_t port() const { return port_; }

  // The request's bytes, or what came before `until` (empty: no connection).
  std::string take(std::chrono::steady_clock::time_point until) {
    if (test::wait_for_fd(fd_, POLLIN, until) == 0) return {};
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string request;
    char buffer[4096];
    while (!complete(request) && test::wait_for_fd(connection, POLLIN, until) != 0) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] const auto wrote = ::write(connection, answer.data(), answer.size());
    ::close(connection);
    return request;
  }

 private:
  static bool complete(const std::string& request) {
    const auto head_end = request.find("\r\n\r\n");
    const auto length_at = lowercase(request).find("content-length: ");
    return head_end != std::string::npos && length_at != std::string::npos &&
           request.size() >= head_end + 4 + std::stoul(request.substr(length_at + 16));
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tx::share::media_test_support
