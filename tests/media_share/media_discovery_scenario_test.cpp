// Discovery on a real SSDP socket, inside a network namespace of its own:
// the share runs on 10.77.0.1/24 of the namespace's loopback interface, and
// searches come from addresses in and outside that subnet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "remote/support/network_namespace.h"
#include "share/media_discovery.h"
#include "test_support/subprocess.h"
#include "test_support/wait_deadline.h"

namespace tx::share {
namespace media_discovery_scenario_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each RunningDiscovery builds its state from this id, so expected messages can be rendered from
// that state instead of being written out by hand.
constexpr std::string_view kShareId = "00112233445566778899aabbccddeeff0011223344556677";

// Throws on a nonzero exit so that a half-prepared network stops the test at its cause. The list
// must not be empty, because the message reads its first element.
void run_ip(std::vector<std::string> args) {
  const auto result = test::run_process("/usr/sbin/ip", args, "");
  if (result.exit_code != 0) throw std::runtime_error("ip " + args.front() + " failed: " + result.err);
}

// The namespace's loopback carries the share's subnet and multicast.
void prepare_namespace() {
  // Linux leaves multicast off on loopback by default.
  run_ip({"link", "set", "lo", "multicast", "on"});
  for (const char* address : {"10.77.0.1/24", "10.77.0.5/24", "10.77.0.6/24", "10.88.0.5/24"})
    run_ip({"addr", "add", address, "dev", "lo"});
  run_ip({"route", "add", "239.0.0.0/8", "dev", "lo"});
}

// A UDP socket of the test: bound to an address (port 0 for a searcher, 1900
// for a listener of announcements, which joins the group).
class TestSocket {
 public:
  // Reuse has to be set before bind, because the listener holds port 1900 while the share opens
  // its own socket on it.
  TestSocket(const char* address, std::uint16_t port, bool join) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = join ? htonl(INADDR_ANY) : ::inet_addr(address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) throw std::runtime_error("test bind failed");
    // Selects the interface by its address, both for outgoing multicast and for the membership
    // below.
    in_addr interface_address{};
    interface_address.s_addr = ::inet_addr(address);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof interface_address);
    if (join) {
      ip_mreq membership{};
      membership.imr_multiaddr.s_addr = ::inet_addr("239.255.255.250");
      membership.imr_interface = interface_address;
      if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        throw std::runtime_error("test join failed");
    }
  }
  ~TestSocket() { ::close(fd_); }

  void send_search(const std::string& text) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    group.sin_addr.s_addr = ::inet_addr("239.255.255.250");
    ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  }

  // Every datagram already queued.
  std::vector<std::string> drain() {
    std::vector<std::string> got;
    char buffer[8192];
    // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop without
    // waiting.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got.emplace_back(buffer, static_cast<std::size_t>(n));
    return got;
  }

  // Every datagram that arrives until `until`, or until `count` came.
  std::vector<std::string> receive(Clock::time_point until, std::size_t count = SIZE_MAX) {
    std::vector<std::string> got;
    char buffer[8192];
    // With the default count only the deadline ends this loop, so a check for silence takes its
    // full time, and surplus answers are collected too.
    while (got.size() < count && test::wait_for_fd(fd_, POLLIN, until) != 0) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A failed or empty read is not counted; the loop goes back to waiting.
      if (n > 0) got.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The MX value is text so that a test can send values outside the accepted range. The blank line
// at the end closes the header block.
std::string search(std::string_view target, std::string_view mx = "1") {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " + std::string(mx) +
         "\r\nST: " + std::string(target) + "\r\n\r\n";
}

// The next `count` announcements the listener hears; searches sent to the
// group meanwhile are passed over.
std::vector<std::string> next_notifies(TestSocket& listener, std::size_t count) {
  // One deadline covers the whole series, so unrelated traffic cannot extend the wait. On timeout
  // the list comes back short and the caller's comparison fails.
  const auto until = Clock::now() + test::wait_deadline();
  std::vector<std::string> notifies;
  while (notifies.size() < count) {
    const auto got = listener.receive(until, 1);
    if (got.empty()) break;
    if (got.front().starts_with("NOTIFY ")) notifies.push_back(got.front());
  }
  return notifies;
}

// Starts discovery for a share on 10.77.0.1/24 and ends it on destruction.
struct RunningDiscovery {
  // Declared first and therefore destroyed last, after the state, stop and promise that its tasks
  // use.
  core::Runtime runtime{2, 1};
  std::shared_ptr<MediaState> state = create_media_state("http://10.77.0.1:40001", kShareId);
  std::shared_ptr<MediaStop> stop = MediaStop::make();
  std::promise<void> ended;
  std::future<void> ending = ended.get_future();
  bool started = false;
  bool finished = false;

  // Returns an empty string on success and the error text otherwise, which a test can pass
  // straight into its report.
  std::string start() {
    auto socket = open_discovery_socket(runtime.io().get_executor(), boost::asio::ip::make_address_v4("10.77.0.1"));
    if (!socket) return socket.error().text();
    // The completion handler fulfils the promise whether the coroutine returns or throws. It
    // captures this, so the object must stay in place and outlive the task.
    runtime.spawn(run_discovery(std::make_shared<udp::socket>(std::move(*socket)), state,
                                boost::asio::ip::make_address_v4("10.77.0.1"),
                                boost::asio::ip::make_address_v4("255.255.255.0"), stop),
                  [this](std::exception_ptr) { ended.set_value(); });
    started = true;
    return {};
  }
  // Raises the stop, then waits for the task to end; false means the deadline passed first. Tests
  // call it explicitly and the destructor calls it again, so a finished or never started run
  // returns at once.
  bool finish() {
    stop->raise();
    if (!started || finished) return true;
    finished = ending.wait_for(test::wait_deadline()) == std::future_status::ready;
    return finished;
  }
  ~RunningDiscovery() { finish(); }
};

TEST(MediaDiscoveryScenario, AnnouncesAnswersWithinMxAndSaysByebye) {
  // The lambda collects problems as text instead of asserting, and an empty report means that
  // every step held.
  const std::string answer = test::in_network_namespace([]() -> std::string {
    prepare_namespace();
    std::ostringstream report;
    // The listener joins before discovery starts, otherwise the first announcements could be
    // missed.
    TestSocket listener("10.77.0.1", 1900, true);
    RunningDiscovery discovery;
    if (auto failed = discovery.start(); !failed.empty()) return "start: " + failed;
    const auto& state = *discovery.state;

    // Announcements are compared in sequence, so both their text and the order of the five targets
    // count.
    const auto alive = next_notifies(listener, 5);
    std::vector<std::string> expected_alive;
    for (const auto& target : discovery_targets(state)) expected_alive.push_back(build_ssdp_notify(state, target, true));
    if (alive != expected_alive) report << "alive announcements differ (" << alive.size() << ")\n";

    TestSocket searcher("10.77.0.5", 0, false);
    const auto asked = Clock::now();
    searcher.send_search(search("ssdp:all"));
    // MX 1 allows an answer to be delayed by up to one second; the remaining half second is
    // margin.
    const auto answers = searcher.receive(asked + 1500ms);
    std::vector<std::string> expected_answers;
    for (const auto& target : discovery_targets(state)) expected_answers.push_back(build_search_answer(state, target));
    // Answers may arrive in any order, but a multiset still notices a duplicate that a plain set
    // would hide.
    if (std::multiset(answers.begin(), answers.end()) != std::multiset(expected_answers.begin(), expected_answers.end()))
      report << "ssdp:all got " << answers.size() << " answers, not the five\n";

    // The same address again within 2 s, whatever it asks: no answer.
    searcher.send_search(search("upnp:rootdevice"));
    // This search leaves about 1.5 s after the first, inside the 2 s window, and the wait again
    // outlasts MX 1.
    if (const auto again = searcher.receive(Clock::now() + 1200ms); !again.empty())
      report << "a second search within 2 s got " << again.size() << " answers\n";

    TestSocket other("10.77.0.6", 0, false);
    other.send_search(search(state.udn));
    const auto one = other.receive(Clock::now() + 1500ms);
    if (one.size() != 1 || one.front() != build_search_answer(state, state.udn))
      report << "a search for the UDN got " << one.size() << " answers\n";

    TestSocket outsider("10.88.0.5", 0, false);
    outsider.send_search(search("ssdp:all"));
    TestSocket refused("10.77.0.6", 0, false);
    refused.send_search(search("ssdp:all", "0"));
    refused.send_search(search("ssdp:all", "6"));
    refused.send_search("M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n");
    // Datagrams for the other socket queue up during this wait, so the next check needs only a
    // short one.
    if (!outsider.receive(Clock::now() + 1500ms).empty()) report << "a sender outside the subnet was answered\n";
    if (!refused.receive(Clock::now() + 100ms).empty()) report << "a refused search form was answered\n";

    // A second share's socket binds the same port beside the first.
    auto second = open_discovery_socket(discovery.runtime.io().get_executor(),
                                        boost::asio::ip::make_address_v4("10.77.0.1"));
    if (!second) report << "a second discovery socket failed: " << second.error().text() << "\n";

    // Waiting for the end first means the byebyes are already sent. The listener's queue also
    // holds the searches made since the start, which next_notifies skips.
    if (!discovery.finish()) return report.str() + "discovery never ended after its stop";
    const auto byebye = next_notifies(listener, 5);
    std::vector<std::string> expected_byebye;
    for (const auto& target : discovery_targets(state)) expected_byebye.push_back(build_ssdp_notify(state, target, false));
    if (byebye != expected_byebye) report << "byebye announcements differ (" << byebye.size() << ")\n";
    return report.str();
  });
  EXPECT_EQ(answer, "");
}

TEST(MediaDiscoveryScenario, AFloodGetsAtMostOneAnswerSetPerAddress) {
  const std::string answer = test::in_network_namespace([]() -> std::string {
    prepare_namespace();
    std::vector<std::string> addresses;
    for (int i = 10; i < 210; ++i) addresses.push_back("10.77.0." + std::to_string(i));
    for (const std::string& address : addresses) run_ip({"addr", "add", address + "/24", "dev", "lo"});
    RunningDiscovery discovery;
    if (auto failed = discovery.start(); !failed.empty()) return "start: " + failed;
    // Held by pointer so that a growing vector moves pointers and not sockets, whose destructor
    // closes the descriptor.
    std::vector<std::unique_ptr<TestSocket>> searchers;
    for (const std::string& address : addresses) searchers.push_back(std::make_unique<TestSocket>(address.c_str(), 0, false));
    // 2,000 searches: ten rounds over the 200 addresses, all within 2 s.
    for (int round = 0; round < 10; ++round)
      for (auto& searcher : searchers) searcher->send_search(search("ssdp:all"));
    std::this_thread::sleep_for(1500ms);  // MX 1 and some room
    std::size_t answered = 0;
    std::ostringstream report;
    for (std::size_t i = 0; i < searchers.size(); ++i) {
      const auto got = searchers[i]->drain();
      // One answer set is five datagrams; answering all ten searches of an address would give 50.
      if (got.size() > 5) report << addresses[i] << " got " << got.size() << " answers\n";
      if (!got.empty()) ++answered;
    }
    // At most 32 answers wait at once, so most of the flood goes unanswered.
    if (answered < 32 || answered > 64) report << answered << " addresses were answered\n";
    if (!discovery.finish()) report << "discovery never ended after its stop\n";
    return report.str();
  });
  EXPECT_EQ(answer, "");
}

TEST(MediaDiscoveryScenario, SocketStepsReportTheirFailure) {
  const std::string answer = test::in_network_namespace([]() -> std::string {
    // No address of the namespace is 10.99.0.1: joining the group on it fails.
    core::Runtime runtime(1, 1);
    auto socket = open_discovery_socket(runtime.io().get_executor(), boost::asio::ip::make_address_v4("10.99.0.1"));
    // Success returns a word that cannot match the expected message, so an unexpected open fails
    // the comparison below.
    return socket ? std::string("opened") : socket.error().text();
  });
  EXPECT_EQ(answer, "Cannot join media discovery on this connection.");
}

}  // namespace media_discovery_scenario_test
}  // namespace tx::share
