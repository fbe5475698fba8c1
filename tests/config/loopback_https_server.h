// A small HTTPS server on 127.0.0.1 for the update client's tests: a fresh
// self-signed certificate, and routes that send a body in timed chunks,
// without a length, or stop sending and hold the connection open.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tx::test {

struct Route {
  int status = 200;
  std::string body;
  // When false, the client learns where the body ends only from the connection closing.
  bool announce_length = true;
  std::size_t chunk_size = 0;  // 0: the body in one write
  // Waited between chunks, not before the first one.
  std::chrono::milliseconds chunk_delay{0};
  // Stop after this many body bytes and hold the connection until released.
  std::optional<std::size_t> stall_after;
  // Close the connection after this many body bytes.
  std::optional<std::size_t> cut_after;
};

// Accepts connections on one thread and answers each on a thread of its own, one request per
// connection. Tests add routes and read the requested paths while it runs, so that shared state is
// kept under one mutex.
class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const std::filesystem::path& folder)
      : certificate_path_(folder / "loopback-cert.pem") {
    // The TLS context and the listening socket must both exist before the accept thread starts,
    // since it uses them without a lock.
    make_identity();
    listen_on_loopback();
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackHttpsServer() {
    // The order matters: the flag ends the accept loop, and the release wakes stalled responses.
    // Once the acceptor is joined, no connection thread can be added, so the list taken next is
    // complete.
    stopping_ = true;
    release_stalls();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
      std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    // Joined without holding the mutex, because a thread still answering needs it to finish.
    for (auto& connection : connections) connection.join();
    ::close(listener_);
  }

  void route(const std::string& path, Route route) {
    // Setting a path again replaces its route; a response already under way keeps the copy it
    // took.
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::filesystem::path& certificate() const { return certificate_path_; }

  std::vector<std::string> requested_paths() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  void release_stalls() {
    std::lock_guard lock(mutex_);
    // Stays set, so routes that reach their stall point later end at once as well.
    released_ = true;
    changed_.notify_all();
  }

 private:
  template <class T, void (*Free)(T*)>
  struct Deleter {
    void operator()(T* p) const { Free(p); }
  };
  using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
  using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
  using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
  using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;

  void make_identity() {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertPtr cert(X509_new());
    if (!key || !cert) throw std::runtime_error("test identity");
    // The field counts from zero, so 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Starts a minute in the past to allow for small clock differences, and ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX v3{};
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Clients match an IP address against the alternative name, and the CA flag lets the
    // certificate serve as its own trust anchor once a client loads the PEM file.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // The certificate stores a copy, so the extension is freed here.
      X509_add_ext(cert.get(), extension, -1);
      X509_EXTENSION_free(extension);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
      throw std::runtime_error("test certificate");
    }
    FILE* out = std::fopen(certificate_path_.c_str(), "w");
    PEM_write_X509(out, cert.get());
    std::fclose(out);

    context_.reset(SSL_CTX_new(TLS_server_method()));
    // The context takes its own references, so the key and certificate can be freed when this
    // function returns.
    SSL_CTX_use_certificate(context_.get(), cert.get());
    SSL_CTX_use_PrivateKey(context_.get(), key.get());
  }

  void listen_on_loopback() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname reports which. This lets
    // several servers run side by side.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("loopback listen");
    }
    port_ = ntohs(address.sin_port);
  }

  void accept_loop() {
    while (!stopping_) {
      pollfd waiting{listener_, POLLIN, 0};
      // Wakes at least every 50 ms to look at the stop flag, so the destructor isn't left waiting
      // for another client.
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  // The request's path, from "GET /path HTTP/1.1".
  static std::optional<std::string> read_request_path(SSL* ssl) {
    std::string request;
    char buffer[1024];
    // Reads until the blank line that ends the headers, and starts no further read once 16384
    // bytes have come in.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return std::nullopt;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from
    // position 4.
    const auto first_space = request.find(' ');
    const auto second_space = request.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
    return request.substr(first_space + 1, second_space - first_space - 1);
  }

  static bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      const int sent = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  void serve(int client) {
    // A client that hangs up must not end the test process: the signal stays
    // pending on this thread and goes with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // Must come before the handshake, which already writes to the socket.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    SslPtr ssl(SSL_new(context_.get()));
    SSL_set_fd(ssl.get(), client);
    if (SSL_accept(ssl.get()) == 1) respond(ssl.get());
    ssl.reset();
    ::close(client);
  }

  void respond(SSL* ssl) {
    const auto path = read_request_path(ssl);
    if (!path) return;
    // Copied under the lock and used without it, so a slow or stalled response doesn't block other
    // connections.
    Route route;
    {
      std::lock_guard lock(mutex_);
      requested_.push_back(*path);
      const auto found = routes_.find(*path);
      if (found == routes_.end()) {
        route.status = 404;
        route.body = "not found";
      } else {
        route = found->second;
      }
    }
    std::string head =
        "HTTP/1.1 " + std::to_string(route.status) + " Status\r\n" + "Connection: close\r\n";
    if (route.announce_length)
      head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    if (!write_all(ssl, head + "\r\n")) return;

    const std::size_t chunk = route.chunk_size == 0 ? route.body.size() : route.chunk_size;
    std::size_t sent = 0;
    while (sent < route.body.size()) {
      // With a body of 10, chunks of 4 and a stall after 6, it sends 4, then 2, then waits here. A
      // stall point at or past the body's end has no effect, as the loop is over by then.
      if (route.stall_after && sent >= *route.stall_after) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return released_ || stopping_.load(); });
        return;
      }
      // Returns without the TLS closing message, so the client sees the connection break off and
      // not end in order.
      if (route.cut_after && sent >= *route.cut_after) return;
      std::size_t length = std::min(chunk, route.body.size() - sent);
      if (route.stall_after) length = std::min(length, *route.stall_after - sent);
      if (route.cut_after) length = std::min(length, *route.cut_after - sent);
      if (sent > 0 && route.chunk_delay.count() > 0) std::this_thread::sleep_for(route.chunk_delay);
      if (!write_all(ssl, std::string_view(route.body).substr(sent, length))) return;
      sent += length;
    }
    // Sends the TLS closing message, which lets a client tell a finished body without a length
    // from a cut one.
    SSL_shutdown(ssl);
  }

  std::filesystem::path certificate_path_;
  CtxPtr context_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the accept loop reads it without the mutex.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  // Guards the members below it; mutable so that the const reader of requested paths can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requested_;
  std::vector<std::thread> connections_;
};

}  // namespace tx::test
