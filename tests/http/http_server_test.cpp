#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx::http {
namespace http_server_test {

using namespace std::chrono_literals;

test::ProcessResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"--silent", "--show-error", "--max-time", "20"});
  return test::run_process("/usr/bin/curl", args, "");
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Answers "/text" from memory, "/file" with the fixture's file, anything
// else 404; every request's method and target are echoed in a header.
class HttpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bytes(5 * 1024 * 1024 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    std::ofstream(file_, std::ios::binary) << bytes;
    file_bytes_ = bytes;
    start({});
  }

  void start(Limits limits) {
    auto handler = [this](Request request) -> core::Task<Response> {
      Response response;
      response.headers.emplace_back("X-Seen", request.method + " " + request.target);
      if (const std::string* host = find_header(request.headers, "host"))
        response.headers.emplace_back("X-Host", *host);
      if (request.target == "/text") {
        response.headers.emplace_back("Content-Type", "text/plain");
        response.body = "hello";
      } else if (request.target == "/file") {
        response.file_body = FileBody{platform::FileHandle(::open(file_.c_str(), O_RDONLY | O_CLOEXEC)), 1,
                                      file_bytes_.size() - 1};
      } else {
        response.status = 404;
      }
      co_return response;
    };
    auto started = Server::start_loopback(runtime_, handler, limits);
    ASSERT_TRUE(started) << started.error().text();
    server_ = std::move(*started);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  core::Runtime runtime_{2, 2};
  test::TempDir dir_;
  std::filesystem::path file_ = dir_.path() / "data.bin";
  std::string file_bytes_;
  std::unique_ptr<Server> server_;
};

TEST_F(HttpServer, AnswersHeadersInOrderBodiesAndHeadRequests) {
  const auto got = curl({"--include", url("/text")});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  const std::string expected_head =
      "HTTP/1.1 200 OK\r\nX-Seen: GET /text\r\nX-Host: 127.0.0.1:" + std::to_string(server_->port()) +
      "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(got.out, expected_head);

  const auto head = curl({"--head", url("/file")});
  EXPECT_NE(head.out.find("X-Seen: HEAD /file\r\n"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(file_bytes_.size() - 1)), std::string::npos);

  const auto missing = curl({"--write-out", "%{http_code}", "--output", "/dev/null", url("/gone?x=%2F")});
  EXPECT_EQ(missing.out, "404");
}

TEST_F(HttpServer, StreamsAFileAndKeepsTheConnection) {
  const auto out = dir_.path() / "out.bin";
  const auto got = curl({"--verbose", "--output", out.string(), url("/file"), "--output",
                         (dir_.path() / "second.txt").string(), url("/text")});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_TRUE(read_all(out) == file_bytes_.substr(1)) << "streamed bytes differ";
  EXPECT_EQ(read_all(dir_.path() / "second.txt"), "hello");
  EXPECT_NE(got.err.find("Re-using existing connection"), std::string::npos) << got.err;
}

TEST_F(HttpServer, ClosesOnARequestBodyOrAnOversizedHead) {
  const auto posted = curl({"--data", "abc", url("/text")});
  EXPECT_EQ(posted.exit_code, 52) << posted.out;  // an empty reply: the connection was closed
  const auto huge = curl({"--header", "X-Big: " + std::string(20 * 1024, 'a'), url("/text")});
  EXPECT_EQ(huge.exit_code, 52) << huge.out;
}

// A connected socket to the server's port.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer closed the connection (or reset it).
bool closed_by_peer(int fd) {
  pollfd watched{fd, POLLIN, 0};
  if (::poll(&watched, 1, static_cast<int>(test::wait_deadline().count())) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) <= 0;
}

TEST_F(HttpServer, StopClosesConnectionsThatAreOpen) {
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET /te", 7, 0), 7);  // a head not yet complete
  server_->stop();
  EXPECT_TRUE(closed_by_peer(fd)) << "waited for stop() to close an open connection";
  ::close(fd);
}

TEST_F(HttpServer, DropsAPeerThatStaysSilent) {
  server_.reset();
  start(Limits{.read_timeout = 200ms});
  const int fd = connect_to(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "GET /te", 7, 0), 7);
  EXPECT_TRUE(closed_by_peer(fd)) << "waited for the server to close a silent connection";
  ::close(fd);
}

}  // namespace http_server_test
}  // namespace tx::http
