#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/descriptor_limit.h"
#include "http/quiet_sendfile.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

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

// Answers "/text" from memory, "/file" with the fixture's file, "/body"
// with the request's body (at most 16 bytes within 300 ms, else 413),
// "/held" with 16 MiB from memory that hold `answer_held_` until they are
// let go, anything else 404; every request's method and target are echoed
// in a header.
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
      } else if (request.target == "/body") {
        std::optional<std::string> body;
        if (request.read_body) body = co_await request.read_body(16, 300ms);
        if (body) response.body = *body;
        else response.status = 413;
      } else if (request.target == "/held") {
        response.body.assign(16 << 20, 'x');
        response.held_until_sent = std::make_shared<LetGo>(answer_held_);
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

  // Fulfils its promise when the answer that holds it lets go.
  struct LetGo {
    explicit LetGo(std::shared_ptr<std::promise<void>> promise) : promise(std::move(promise)) {}
    ~LetGo() { promise->set_value(); }
    std::shared_ptr<std::promise<void>> promise;
  };
  std::shared_ptr<std::promise<void>> answer_held_ = std::make_shared<std::promise<void>>();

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

// Sends `text` on a new connection and returns all the server answers
// until it closes.
std::string exchange(std::uint16_t port, std::string_view text) {
  platform::FileHandle connection(connect_to(port));
  if (!connection.valid()) return "(no connection)";
  if (::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return "(not sent)";
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  std::string answer;
  char chunk[4096];
  while (test::wait_for_fd(connection.get(), POLLIN, until) != 0) {
    const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
    if (got <= 0) return answer;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  throw test::WaitTimedOut("the server to answer and close", test::wait_deadline());
}

TEST_F(HttpServer, RefusesFramingThatTwoReadersCouldTakeDifferently) {
  struct Case {
    std::string_view headers;
    std::string_view status_line;
  };
  const Case cases[] = {
      {"Host: a\r\n", "HTTP/1.1 200 OK"},
      {"Host: a\r\nHost: b\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host: a\r\nhost: a\r\n", "HTTP/1.1 400 Bad Request"},
      {"Host: a\r\nTransfer-Encoding: xchunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Host: a\r\nTransfer-Encoding: identity\r\n", "HTTP/1.1 501 Not Implemented"},
  };
  for (const Case& c : cases) {
    const std::string answer =
        exchange(server_->port(), "GET /text HTTP/1.1\r\n" + std::string(c.headers) + "Connection: close\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << c.headers;
    if (!c.status_line.ends_with("OK")) {
      EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << answer;
    }
  }
}

TEST_F(HttpServer, ABodyTooSlowOrTooLongIsStillAnswered413) {
  server_.reset();
  start(Limits{.accept_bodies = true});
  const std::string post = "POST /body HTTP/1.1\r\nHost: a\r\n";
  EXPECT_TRUE(exchange(server_->port(), post + "Content-Length: 3\r\nConnection: close\r\n\r\nabc").ends_with("abc"));

  // Three bytes of the ten announced, then silence past the handler's limit.
  const std::string slow = exchange(server_->port(), post + "Content-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(slow.starts_with("HTTP/1.1 413 ")) << slow;
  EXPECT_NE(slow.find("\r\nContent-Length: 0\r\n"), std::string::npos) << slow;
  EXPECT_NE(slow.find("\r\nConnection: close\r\n"), std::string::npos) << slow;
  EXPECT_TRUE(slow.ends_with("\r\n\r\n")) << slow;

  const std::string longer = exchange(server_->port(), post + "Content-Length: 17\r\n\r\n");
  EXPECT_TRUE(longer.starts_with("HTTP/1.1 413 ")) << longer;
}

// True once the peer closed or reset the connection, skipping what it sent.
bool closed_by_peer_or_reset(int fd) {
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  char chunk[65536];
  while (test::wait_for_fd(fd, POLLIN, until) != 0) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return true;
  }
  return false;
}

// True while the peer has neither closed the connection nor sent anything.
bool still_quiet(int fd) {
  pollfd watched{fd, POLLIN, 0};
  return ::poll(&watched, 1, 0) == 0;
}

TEST_F(HttpServer, ANewPeerTakesThePlaceOfTheLongestIdleConnection) {
  server_.reset();
  start(Limits{.max_connections = 32, .read_timeout = 60s});
  std::vector<platform::FileHandle> held;
  // The oldest has been answered once and idles between requests; the other
  // 31 never ask for anything.
  held.emplace_back(connect_to(server_->port()));
  const std::string ask = "GET /text HTTP/1.1\r\nHost: a\r\n\r\n";
  ASSERT_EQ(::send(held[0].get(), ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  while (!answer.ends_with("hello")) {
    ASSERT_NE(test::wait_for_fd(held[0].get(), POLLIN, until), 0) << "waited for the first connection's answer";
    char chunk[1024];
    const ssize_t got = ::recv(held[0].get(), chunk, sizeof chunk, 0);
    ASSERT_GT(got, 0);
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  for (int i = 1; i < 32; ++i) held.emplace_back(connect_to(server_->port()));

  const auto got = curl({url("/text")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "hello");
  EXPECT_TRUE(closed_by_peer(held[1].get())) << "the longest idle never-answered connection made room";
  EXPECT_TRUE(still_quiet(held[0].get())) << "a connection already answered went before one that never asked";
  EXPECT_TRUE(still_quiet(held[2].get()));
}

// A peer that asks for `target` and takes none of the answer: its small
// receive buffer closes the window, so a large answer can never finish.
// Returns once the answer has started.
platform::FileHandle reader_that_never_reads(std::uint16_t port, std::string_view target) {
  platform::FileHandle reader(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int small = 4096;
  ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string ask = "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  if (::connect(reader.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(reader.get(), ask.data(), ask.size(), 0) != static_cast<ssize_t>(ask.size()))
    throw std::runtime_error("could not ask for " + std::string(target));
  if (test::wait_for_fd(reader.get(), POLLIN, std::chrono::steady_clock::now() + test::wait_deadline()) == 0)
    throw test::WaitTimedOut("the answer to a reader that never reads to start", test::wait_deadline());
  return reader;
}

TEST_F(HttpServer, SlowReadersAreDroppedAndANewPeerWaitsItsTurn) {
  server_.reset();
  start(Limits{.max_connections = 4, .min_send_rate = 1024, .send_rate_window = 1s});
  std::vector<platform::FileHandle> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(reader_that_never_reads(server_->port(), "/file"));
  // Every connection is busy: the new peer is served once a reader is gone.
  const auto got = curl({url("/text")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "hello");
}

TEST_F(HttpServer, AtTheLimitAReaderBelowTheRateMakesRoomBeforeItsWindowEnds) {
  server_.reset();
  // A window far longer than curl's 20 s: only the choice at the limit can
  // serve the new peer in time.
  start(Limits{.max_connections = 1, .min_send_rate = 1024, .send_rate_window = 120s});
  platform::FileHandle reader = reader_that_never_reads(server_->port(), "/file");
  const auto got = curl({url("/text")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "hello");
  EXPECT_TRUE(closed_by_peer_or_reset(reader.get())) << "waited for the reader that takes nothing to be dropped";
}

// A head timeout shorter than the write timeout: the silence after a long
// answer is still bounded by the head timeout, not by the write's.
TEST_F(HttpServer, AfterALongAnswerTheHeadTimeoutStillHolds) {
  server_.reset();
  start(Limits{.read_timeout = 200ms, .write_timeout = 600s});
  platform::FileHandle reader = reader_that_never_reads(server_->port(), "/held");
  // The server waits for room while the head timeout would have passed.
  std::this_thread::sleep_for(400ms);
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  std::string answer;
  std::size_t body = 0;
  char chunk[65536];
  while (body < std::size_t{16} << 20) {
    ASSERT_NE(test::wait_for_fd(reader.get(), POLLIN, until), 0) << "waited for the whole answer";
    const ssize_t got = ::recv(reader.get(), chunk, sizeof chunk, 0);
    ASSERT_GT(got, 0) << "closed before the answer was whole";
    if (body == 0 && !answer.contains("\r\n\r\n")) {
      answer.append(chunk, static_cast<std::size_t>(got));
      if (const std::size_t end = answer.find("\r\n\r\n"); end != std::string::npos) body = answer.size() - end - 4;
    } else {
      body += static_cast<std::size_t>(got);
    }
  }
  EXPECT_TRUE(closed_by_peer(reader.get())) << "waited for the silent connection to be closed";
}

TEST_F(HttpServer, AnswersPipelinedRequestsAndAHeadSentInPieces) {
  platform::FileHandle connection(connect_to(server_->port()));
  ASSERT_TRUE(connection.valid());
  const std::string first_piece = "GET /te";
  ASSERT_EQ(::send(connection.get(), first_piece.data(), first_piece.size(), 0), 7);
  // The rest of the first head and a whole second one arrive together.
  const std::string rest =
      "xt HTTP/1.1\r\nHost: a\r\n\r\nGET /text HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(connection.get(), rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  std::string answer;
  char chunk[4096];
  for (;;) {
    ASSERT_NE(test::wait_for_fd(connection.get(), POLLIN, until), 0) << "waited for both answers and the close";
    const ssize_t got = ::recv(connection.get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  const std::size_t second = answer.find("HTTP/1.1 200", 1);
  ASSERT_NE(second, std::string::npos) << answer;
  EXPECT_TRUE(answer.substr(0, second).contains("X-Host: a") && answer.substr(0, second).ends_with("hello")) << answer;
  EXPECT_TRUE(answer.substr(second).contains("X-Host: b") && answer.ends_with("hello")) << answer;
}

TEST_F(HttpServer, AnAnswerHoldsWhatItCarriesUntilSentOrDropped) {
  // Read whole: let go once it has gone out.
  std::future<void> let_go = answer_held_->get_future();
  EXPECT_EQ(curl({"--output", "/dev/null", "--write-out", "%{size_download}", url("/held")}).out,
            std::to_string(16 << 20));
  test::get_within(let_go, "a sent answer to let go");

  // Never read: held while the peer keeps its connection, let go when it closes.
  answer_held_ = std::make_shared<std::promise<void>>();
  let_go = answer_held_->get_future();
  platform::FileHandle reader = reader_that_never_reads(server_->port(), "/held");
  EXPECT_EQ(let_go.wait_for(300ms), std::future_status::timeout) << "an unread answer let go";
  reader = platform::FileHandle();
  test::get_within(let_go, "an unread answer to let go once its connection closed");
}

TEST_F(HttpServer, WithSilentPeersDeferredAPeerWithNothingToSayGetsNoPlaceAtTheLimit) {
  server_.reset();
  start(Limits{.max_connections = 1, .read_timeout = 60s, .defer_silent_peers = 1s});
  // Holds the one place: it has begun a request head.
  platform::FileHandle holder(connect_to(server_->port()));
  ASSERT_EQ(::send(holder.get(), "GET /te", 7, 0), 7);
  // Handed over by the kernel once its second has passed, without a byte.
  platform::FileHandle silent(connect_to(server_->port()));
  EXPECT_TRUE(closed_by_peer(silent.get())) << "waited for the silent peer to be closed";
  EXPECT_TRUE(still_quiet(holder.get())) << "a silent peer took the place of one that had begun to ask";

  // A peer that asks takes the place of the unfinished head.
  const auto got = curl({url("/text")});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "hello");
  EXPECT_TRUE(closed_by_peer(holder.get()));
}

std::chrono::microseconds cpu_time_used() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST_F(HttpServer, RunningOutOfDescriptorsNeitherSpinsNorLosesThePeer) {
  // One exchange first, while descriptors are plenty: the sanitizers' type
  // checks of the accept path need a pipe of their own the first time they
  // run, and would fail for want of a descriptor rather than find a fault.
  ASSERT_TRUE(curl({url("/text")}).out.ends_with("hello")) << "a first request";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<platform::FileHandle> fillers;
  platform::FileHandle client;
  {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(probe + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    while (true) {
      platform::FileHandle filler(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!filler.valid()) break;
      fillers.push_back(std::move(filler));
    }
    fillers.pop_back();  // the one descriptor left is the client's
    client = platform::FileHandle(connect_to(server_->port()));
  }
  ASSERT_TRUE(client.valid());
  const std::string ask = "GET /text HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client.get(), ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));

  // The server cannot take the peer now; it must wait, not retry in a loop.
  const auto before = cpu_time_used();
  std::this_thread::sleep_for(1s);
  const auto used = cpu_time_used() - before;
  fillers.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_LT(used, 250ms) << "CPU time of the process over one second while out of descriptors";

  std::string answer;
  const auto until = std::chrono::steady_clock::now() + test::wait_deadline();
  char chunk[1024];
  while (test::wait_for_fd(client.get(), POLLIN, until) != 0) {
    const ssize_t got = ::recv(client.get(), chunk, sizeof chunk, 0);
    if (got <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(got));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("hello")) << answer;
}

TEST(QuietSendfile, APeerThatIsGoneGivesEpipeAndNoSignal) {
  test::TempDir dir;
  std::ofstream(dir.path() / "f") << "bytes";
  platform::FileHandle file(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::FileHandle ours(pair[0]);
  platform::FileHandle theirs(pair[1]);
  ASSERT_EQ(::shutdown(ours.get(), SHUT_WR), 0);
  off_t offset = 0;
  // Without the guard the default action of SIGPIPE ends this process here.
  EXPECT_EQ(sendfile_without_sigpipe(ours.get(), file.get(), &offset, 5), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raise_descriptor_limit();
  rlimit raised{};
  ::getrlimit(RLIMIT_NOFILE, &raised);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
}

}  // namespace http_server_test
}  // namespace tx::http
