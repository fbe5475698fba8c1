// An HTTP/1.1 server for the plugin network tests: requests read by
// Boost.Beast, answers written as raw bytes from a script per target
// (declared, chunked or unstated length, pieces with pauses, a close or a
// hold midway, any header bytes). HTTPS with a certificate of a per-run test
// CA. One thread per connection; everything stops with the object.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tx::test_net {

// A CA made for this run, and one server certificate it signed for the
// given names and addresses.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;

  // Fills in both certificates first and signs each one last, because the signature covers
  // everything set before it. Both are signed with the CA key, so a client that is given ca_pem
  // can verify the server certificate against it.
  static TestCertificates make(const std::vector<std::string>& dns_names,
                               const std::vector<std::string>& ip_addresses) {
    TestCertificates out;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    X509* ca = X509_new();
    X509* server = X509_new();
    const auto fill = [](X509* cert, EVP_PKEY* key, const char* name, long serial) {
      // The version field counts from zero, so 2 means X.509 v3, the version that can carry
      // extensions.
      X509_set_version(cert, 2);
      ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
      X509_set_pubkey(cert, key);
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    };
    const auto extend = [](X509* cert, X509* issuer, int nid, const std::string& value) {
      // The context ties the extension to both certificates: "hash" is computed from the key of
      // `cert`, and "keyid:always" is taken from the key identifier of `issuer`. So fill() has to
      // come before extend(), and the CA needs its own key identifier before the server
      // certificate is extended.
      X509V3_CTX context{};
      X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
      if (extension == nullptr) throw std::runtime_error("test certificate extension " + value);
      // X509_add_ext stores a copy, so the extension made here still has to be freed here.
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    };
    fill(ca, ca_key, "Tarvex test CA", 1);
    X509_set_issuer_name(ca, X509_get_subject_name(ca));
    extend(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
    extend(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
    extend(ca, ca, NID_subject_key_identifier, "hash");
    X509_sign(ca, ca_key, EVP_sha256());

    fill(server, server_key, "test server", 2);
    X509_set_issuer_name(server, X509_get_subject_name(ca));
    std::string names;
    for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
    extend(server, ca, NID_subject_alt_name, names);
    extend(server, ca, NID_basic_constraints, "critical,CA:FALSE");
    extend(server, ca, NID_ext_key_usage, "serverAuth");
    extend(server, ca, NID_authority_key_identifier, "keyid:always");
    X509_sign(server, ca_key, EVP_sha256());

    const auto pem = [](auto write) {
      BIO* bio = BIO_new(BIO_s_mem());
      write(bio);
      char* data = nullptr;
      const long length = BIO_get_mem_data(bio, &data);
      // `data` points into the BIO's own buffer, so the text is copied out before BIO_free.
      std::string text(data, static_cast<std::size_t>(length));
      BIO_free(bio);
      return text;
    };
    out.ca_pem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, ca); });
    out.server_cert_pem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, server); });
    // With no cipher given the key is written unencrypted, so the server can load it without a
    // password callback.
    out.server_key_pem = pem([&](BIO* bio) {
      PEM_write_bio_PrivateKey(bio, server_key, nullptr, nullptr, 0, nullptr, nullptr);
    });
    X509_free(ca);
    X509_free(server);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    return out;
  }
};

// One scripted answer. A write is cut short at hold_after or close_after, so both act at the exact
// body byte even when that falls inside a piece.
struct ScriptedRoute {
  // Unstated sends neither a Content-Length nor a Transfer-Encoding header, so the client learns
  // where the body ends from the connection closing.
  enum class Framing { Declared, Chunked, Unstated };
  int status = 200;
  std::vector<std::string> header_lines;  // written as given, each ended by CRLF
  std::string body;
  Framing framing = Framing::Declared;
  // Read only with Declared framing. A five-byte body with 10 here announces 10, and the
  // connection closes five bytes short.
  std::optional<std::uint64_t> declared_length;  // a Content-Length other than the body's
  std::size_t piece = 0;                          // 0: the body in one write
  std::chrono::milliseconds pause{0};             // before every piece after the first
  std::optional<std::size_t> close_after;         // body bytes, then the connection closes
  // Takes effect only below the body's size, since a body that is fully sent leaves the loop
  // first. After release() the rest of the body is not sent; the connection just closes.
  std::optional<std::size_t> hold_after;          // body bytes, then wait for release()
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names compare without regard to case, as HTTP requires. A header sent more than once has
  // several entries, of which the first found is returned.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

class ScriptedHttpServer {
 public:
  // `tls` null serves plain HTTP. Port 0 takes a free one.
  ScriptedHttpServer(const TestCertificates* tls, const std::string& address, unsigned short port = 0)
      : acceptor_(io_) {
    if (tls != nullptr) {
      ssl_.emplace(boost::asio::ssl::context::tls_server);
      ssl_->use_certificate_chain(boost::asio::buffer(tls->server_cert_pem));
      ssl_->use_private_key(boost::asio::buffer(tls->server_key_pem), boost::asio::ssl::context::pem);
    }
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Read back from the socket because port 0 lets the system choose; origin() and port() need
    // the real number.
    port_ = acceptor_.local_endpoint().port();
    // A URL needs brackets around an IPv6 host: 2600::1 becomes [2600::1].
    host_ = endpoint.address().is_v6() ? "[" + address + "]" : address;
    // Started last, so port_, host_ and ssl_ are set before another thread can read them; they are
    // not changed afterwards and need no lock.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedHttpServer() {
    {
      // Setting both flags ends the two waits in respond(): stopping_ cuts a pause short and
      // released_ lets a held response return.
      std::lock_guard lock(mutex_);
      stopping_ = true;
      released_ = true;
    }
    changed_.notify_all();
    boost::system::error_code ignored;
    // A blocking accept is not woken by closing its socket: a connection
    // of our own ends it.
    {
      boost::asio::ip::tcp::socket waker(io_);
      waker.connect(acceptor_.local_endpoint(), ignored);
      // Once the accept thread is joined nothing adds to open_sockets_ or threads_ any more, so
      // the lists handled below are complete.
      accept_thread_.join();
    }
    acceptor_.close(ignored);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Shutting the sockets down ends reads and writes that connection threads are blocked in;
      // without it a silent client could keep the joins below waiting.
      for (auto& socket : open_sockets_) socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
      threads.swap(threads_);
    }
    // Joined without the lock, since a connection thread may still need mutex_ to finish.
    for (auto& thread : threads) thread.join();
  }

  void route(const std::string& target, ScriptedRoute route) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier script for the same target. The lookup is an exact match on the request
    // target, query string included.
    routes_[target] = std::move(route);
  }
  unsigned short port() const { return port_; }
  // "http://127.0.0.1:1234" and the like.
  std::string origin() const { return std::string(ssl_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Stays set for the life of the server, so later responses that reach hold_after return at
    // once.
    released_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until a response is held at hold_after.
  bool wait_until_holding(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    // holding_ is never lowered, so this reports that a hold has happened, even if it has since
    // been released. False means the limit ran out first.
    return changed_.wait_for(lock, limit, [&] { return holding_ > 0; });
  }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io_);
      boost::system::error_code error;
      acceptor_.accept(*socket, error);
      std::lock_guard lock(mutex_);
      // Checked under the lock that the destructor sets stopping_ under, so the destructor's own
      // wake-up connection is dropped instead of served.
      if (error || stopping_) return;
      open_sockets_.push_back(socket);
      threads_.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket) {
    try {
      if (ssl_) {
        // The TLS stream only refers to the socket, which open_sockets_ also holds; that is how
        // the destructor reaches a connection in the middle of a handshake.
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream(*socket, *ssl_);
        stream.handshake(boost::asio::ssl::stream_base::server);
        exchange(stream);
        boost::system::error_code ignored;
        stream.shutdown(ignored);
      } else {
        exchange(*socket);
      }
    } catch (const std::exception&) {
      // A client that left, or a handshake a client refused: both are
      // outcomes some tests want.
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }

  template <class Stream>
  void exchange(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Raises Beast's much smaller default for requests. A body over 64 MiB makes the read throw,
    // and the connection closes with nothing recorded.
    parser.body_limit(64 * 1024 * 1024);
    http::read(stream, buffer, parser);
    const auto& message = parser.get();
    RecordedRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    ScriptedRoute route;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any byte of the answer goes out, so a test that has received a response
      // also finds its request in requests().
      requests_.push_back(request);
      const auto found = routes_.find(request.target);
      if (found == routes_.end()) {
        route.status = 404;
        route.body = "no route";
      } else {
        // Copied so that the slow sending below runs without the lock and a later route() call
        // does not alter an answer under way.
        route = found->second;
      }
    }
    respond(stream, route, request.method == "HEAD");
  }

  template <class Stream>
  void respond(Stream& stream, const ScriptedRoute& route, bool head_only) {
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Scripted\r\nConnection: close\r\n";
    for (const auto& line : route.header_lines) head += line + "\r\n";
    using Framing = ScriptedRoute::Framing;
    if (route.framing == Framing::Declared) {
      head += "Content-Length: " + std::to_string(route.declared_length.value_or(route.body.size())) + "\r\n";
    } else if (route.framing == Framing::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "\r\n";
    boost::asio::write(stream, boost::asio::buffer(head));
    // A HEAD answer keeps the headers a GET would get, the length included, but has no body.
    if (head_only) return;
    // Keeps the piece size above zero, because a zero-length piece would never advance `sent`.
    const std::size_t piece = route.piece == 0 ? std::max<std::size_t>(route.body.size(), 1) : route.piece;
    std::size_t sent = 0;
    while (sent < route.body.size()) {
      if (route.hold_after && sent >= *route.hold_after) {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return;
      }
      if (route.close_after && sent >= *route.close_after) return;
      std::size_t length = std::min(piece, route.body.size() - sent);
      // Neither subtraction can wrap: the checks above have already returned if `sent` had reached
      // either mark. With piece 10 and hold_after 25 the writes are 10, 10 and 5 bytes.
      if (route.hold_after) length = std::min(length, *route.hold_after - sent);
      if (route.close_after) length = std::min(length, *route.close_after - sent);
      if (sent > 0 && route.pause.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waiting on the condition instead of sleeping lets the destructor interrupt a long pause.
        if (changed_.wait_for(lock, route.pause, [&] { return stopping_; })) return;
      }
      const auto part = std::string_view(route.body).substr(sent, length);
      if (route.framing == Framing::Chunked) {
        char size[32];
        const int written = std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        boost::asio::write(stream, boost::asio::buffer(size, static_cast<std::size_t>(written)));
        boost::asio::write(stream, boost::asio::buffer(part.data(), part.size()));
        boost::asio::write(stream, boost::asio::buffer("\r\n", 2));
      } else {
        boost::asio::write(stream, boost::asio::buffer(part.data(), part.size()));
      }
      sent += length;
    }
    // The closing chunk is left out when close_after equals the body size, so a chunked body can
    // arrive whole and still lack its end.
    if (route.framing == Framing::Chunked && !(route.close_after && sent >= *route.close_after)) {
      boost::asio::write(stream, boost::asio::buffer("0\r\n\r\n", 5));
    }
  }

  // Declared before the acceptor and the sockets that use it, so it is destroyed after them. It is
  // never run; all operations here block.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> ssl_;
  unsigned short port_ = 0;
  std::string host_;
  std::thread accept_thread_;

  // Guards the members from stopping_ to threads_; changed_ is notified when stopping_, released_
  // or holding_ changes.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  int holding_ = 0;
  std::map<std::string, ScriptedRoute> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> open_sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace tx::test_net
