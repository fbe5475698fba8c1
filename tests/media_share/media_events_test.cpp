/*
 * Covers UPnP event subscriptions from the request headers to the NOTIFY that a subscriber
 * receives. A subscription is stored in the MediaState under its SID with its first event pending;
 * the notifier takes pending events from there and sends each one to the stored callback. The
 * earlier tests call the functions directly with a chosen time, the later ones run the sending
 * code on a runtime against loopback sockets. There the state is shared between threads under
 * subscriptions_lock, and a MediaStop ends the notifier.
 */
#include "share/media_events.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <future>
#include <regex>
#include <thread>

#include "media_share/media_test_support.h"
#include "test_support/wait_deadline.h"

namespace tx::share {
namespace media_events_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address named in kCallback. kOther is a neighbour on the same network, so refusals of it
// show that the exact address counts, not the subnet.
const auto kPeer = boost::asio::ip::make_address("192.168.1.20");
const auto kOther = boost::asio::ip::make_address("192.168.1.21");
const std::string kCallback = "<http://192.168.1.20:49152/notify>";

TEST(MediaEvents, GrantedTimeouts) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t granted;
  };
  // Readable values are held between 30 and 1800 seconds: 10 becomes 30 and 7200 becomes 1800.
  // Anything unreadable also gives 1800, including "second-60", whose prefix has the wrong case,
  // and "Second-60 " with its trailing space. The two long numbers are the largest 64-bit value
  // and the one after it, so neither the clamp nor an overflow may yield a small timeout.
  const Case cases[] = {
      {std::nullopt, 1800},          {"Second-10", 30},         {"Second-30", 30},
      {"Second-300", 300},           {"Second-+300", 300},      {"Second-7200", 1800},
      {"Second-infinite", 1800},     {"second-60", 1800},       {"Second-", 1800},
      {"Second-60 ", 1800},          {"Second-18446744073709551615", 1800},
      {"Second-18446744073709551616", 1800},
  };
  for (const Case& c : cases) EXPECT_EQ(granted_timeout(c.header), c.granted) << c.header.value_or("(none)");
}

TEST(MediaEvents, CallbacksNameTheSubscriberOverHttp) {
  const auto subscriber = boost::asio::ip::make_address_v4("192.168.1.20");
  struct Case {
    std::string_view header;
    std::optional<std::string> accepted;
  };
  // An accepted callback is one http URL in angle brackets whose host is the subscriber's own
  // address in digits. The result drops the brackets and has its scheme in lower case. Host names,
  // other addresses, user info, fragments, a second URL and ports that are empty, 0 or above 65535
  // are refused, which keeps a subscriber from directing the host's requests at another machine.
  const Case cases[] = {
      {"<http://192.168.1.20:49152/notify>", "http://192.168.1.20:49152/notify"},
      {"<HTTP://192.168.1.20/a?b=1>", "http://192.168.1.20/a?b=1"},
      {"<http://192.168.1.20>", "http://192.168.1.20"},
      {"<http://192.168.1.21/notify>", std::nullopt},
      {"<http://192.168.1.20:0/notify>", std::nullopt},
      {"<http://192.168.1.20:99999/notify>", std::nullopt},
      {"<http://192.168.1.20:/notify>", std::nullopt},
      {"<http://192.168.1.20:65535/notify>", "http://192.168.1.20:65535/notify"},
      {"<http://phone.local/notify>", std::nullopt},
      {"<https://192.168.1.20/notify>", std::nullopt},
      {"<http://user@192.168.1.20/notify>", std::nullopt},
      {"<http://u:p@192.168.1.20/notify>", std::nullopt},
      {"<http://192.168.1.20/notify#x>", std::nullopt},
      {"<http://[::1]/notify>", std::nullopt},
      {"http://192.168.1.20/notify", std::nullopt},
      {"<>", std::nullopt},
      {"<http://192.168.1.20/a><http://192.168.1.20/b>", std::nullopt},
      {"</notify>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_callback_url(c.header, subscriber), c.accepted) << c.header;
}

TEST(MediaEvents, ReadableHeaders) {
  // A tab is the one control character accepted here. Bytes outside ASCII make the whole value
  // unusable, and a null pointer stands for a header that was not sent.
  const std::string tab = "a\tb", text = "ok", control = "a\x01", high = "\xc3\xa9";
  EXPECT_EQ(readable_header(&tab), "a\tb");
  EXPECT_EQ(readable_header(&text), "ok");
  EXPECT_FALSE(readable_header(&control));
  EXPECT_FALSE(readable_header(&high));
  EXPECT_FALSE(readable_header(nullptr));
}

EventHeaders subscribe_headers(std::optional<std::string_view> timeout = std::nullopt) {
  // The fields are SID, CALLBACK, NT and TIMEOUT in that order. With no SID the request asks for a
  // new subscription, with one it is a renewal.
  return {std::nullopt, kCallback, "upnp:event", timeout};
}

TEST(MediaEvents, SubscribeRenewAndUnsubscribe) {
  MediaState state;
  // Read once, so the later offsets such as now + 1060s are exact and do not depend on how long
  // the test runs.
  const auto now = Clock::now();
  const EventAnswer made = handle_event_subscription(state, "cds", "SUBSCRIBE", subscribe_headers(), kPeer, now);
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.timeout, 1800u);
  EXPECT_TRUE(std::regex_match(made.sid, std::regex("uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << made.sid;
  // The map is keyed by the SID just handed out, and the callback is stored without its angle
  // brackets.
  EXPECT_EQ(state.subscriptions.at(made.sid).callback, "http://192.168.1.20:49152/notify");

  // A renewal carries the SID and optionally a timeout, and neither CALLBACK nor NT.
  const EventHeaders renewal{made.sid, std::nullopt, std::nullopt, "Second-60"};
  struct Refusal {
    const char* what;
    std::string_view key;
    EventHeaders headers;
    boost::asio::ip::address peer;
  };
  // The first four renewals use a valid SID, so they are refused for the address, the service or
  // the extra header. An empty CALLBACK still counts as present. A new subscription needs both
  // CALLBACK and the exact NT, and a callback that names its sender, which the IPv6 peer cannot
  // provide.
  const Refusal refusals[] = {
      {"renewal from another address", "cds", renewal, kOther},
      {"renewal on the other service", "cms", renewal, kPeer},
      {"renewal with NT", "cds", {made.sid, std::nullopt, "upnp:event", std::nullopt}, kPeer},
      {"renewal with an empty CALLBACK", "cds", {made.sid, "", std::nullopt, std::nullopt}, kPeer},
      {"renewal of an unknown SID", "cds", {"uuid:x", std::nullopt, std::nullopt, std::nullopt}, kPeer},
      {"new without NT", "cds", {std::nullopt, kCallback, std::nullopt, std::nullopt}, kPeer},
      {"new with another NT", "cds", {std::nullopt, kCallback, "upnp:propchange", std::nullopt}, kPeer},
      {"new without CALLBACK", "cds", {std::nullopt, std::nullopt, "upnp:event", std::nullopt}, kPeer},
      {"new naming another address", "cds", subscribe_headers(), kOther},
      {"new from IPv6", "cds", subscribe_headers(), boost::asio::ip::make_address("::1")},
  };
  for (const Refusal& r : refusals)
    EXPECT_EQ(handle_event_subscription(state, r.key, "SUBSCRIBE", r.headers, r.peer, now).status, 412) << r.what;
  // None of the refusals added a subscription or removed the one they named.
  EXPECT_EQ(state.subscriptions.size(), 1u);

  const EventAnswer renewed = handle_event_subscription(state, "cds", "SUBSCRIBE", renewal, kPeer, now + 1000s);
  EXPECT_EQ(renewed, (EventAnswer{200, made.sid, 60}));
  // Renewing does not count as delivering: the first event is still owed until the notifier takes
  // it.
  EXPECT_TRUE(state.subscriptions.at(made.sid).initial_event_pending);
  // The renewal moved the expiry to 60 s after it, well before the first 1,800 s.
  EXPECT_EQ(handle_event_subscription(state, "cds", "SUBSCRIBE", renewal, kPeer, now + 1060s).status, 412);
  // The call that refused the late renewal also removed the lapsed entry.
  EXPECT_TRUE(state.subscriptions.empty());

  const EventAnswer again = handle_event_subscription(state, "cms", "SUBSCRIBE", subscribe_headers(), kPeer, now);
  const EventHeaders cancel{again.sid, std::nullopt, std::nullopt, std::nullopt};
  // Cancelling follows the same rules as renewing: the right service, the right address, a SID and
  // no NT. The four refusals leave the subscription in place, since the correct request after them
  // still succeeds.
  EXPECT_EQ(handle_event_subscription(state, "cds", "UNSUBSCRIBE", cancel, kPeer, now).status, 412);
  EXPECT_EQ(handle_event_subscription(state, "cms", "UNSUBSCRIBE", cancel, kOther, now).status, 412);
  EXPECT_EQ(handle_event_subscription(state, "cms", "UNSUBSCRIBE", {again.sid, std::nullopt, "upnp:event", std::nullopt},
                                      kPeer, now).status, 412);
  EXPECT_EQ(handle_event_subscription(state, "cms", "UNSUBSCRIBE", {}, kPeer, now).status, 412);
  // A successful cancel returns neither a SID nor a timeout. Repeating it is refused, because the
  // SID is now unknown.
  EXPECT_EQ(handle_event_subscription(state, "cms", "UNSUBSCRIBE", cancel, kPeer, now), (EventAnswer{200, "", 0}));
  EXPECT_EQ(handle_event_subscription(state, "cms", "UNSUBSCRIBE", cancel, kPeer, now).status, 412);
}

TEST(MediaEvents, ThirtyTwoSubscriptionsUntilOneLapses) {
  MediaState state;
  const auto now = Clock::now();
  // The same peer and callback are used 32 times and each request gets its own entry, so repeats
  // are not merged. The limit spans both services together. Only the first has the short timeout
  // of 30 s, the rest have 600 s.
  for (int i = 0; i < 32; ++i)
    ASSERT_EQ(handle_event_subscription(state, i % 2 ? "cds" : "cms", "SUBSCRIBE",
                                        subscribe_headers(i == 0 ? "Second-30" : "Second-600"), kPeer, now).status,
              200);
  // One second before the first lapses, all 32 places are still taken.
  EXPECT_EQ(handle_event_subscription(state, "cds", "SUBSCRIBE", subscribe_headers(), kPeer, now + 29s).status, 412);
  // The first lapses at exactly 30 s: expiry not after now.
  EXPECT_EQ(handle_event_subscription(state, "cds", "SUBSCRIBE", subscribe_headers(), kPeer, now + 30s).status, 200);
  // The lapsed entry was removed before the limit was applied, so 32 - 1 + 1 entries remain.
  EXPECT_EQ(state.subscriptions.size(), 32u);
}

TEST(MediaEvents, PendingEventsAreTakenOnceWithinTheLimit) {
  MediaState state;
  const auto now = Clock::now();
  for (int i = 0; i < 5; ++i) handle_event_subscription(state, "cds", "SUBSCRIBE", subscribe_headers(), kPeer, now);
  // Five events are waiting, so a limit of 3 yields 3, then 2, then none. Taking an event clears
  // its pending mark but keeps the subscription.
  EXPECT_EQ(take_pending_events(state, 3, now).size(), 3u);
  EXPECT_EQ(take_pending_events(state, 3, now).size(), 2u);
  EXPECT_TRUE(take_pending_events(state, 3, now).empty());
  handle_event_subscription(state, "cds", "SUBSCRIBE", subscribe_headers("Second-30"), kPeer, now);
  // The new one lapses unsent; the five others stay, their events taken.
  EXPECT_TRUE(take_pending_events(state, 32, now + 30s).empty());
  // The sixth entry was erased by the take itself, without waiting for another subscription
  // request.
  EXPECT_EQ(state.subscriptions.size(), 5u);
}

TEST(MediaEvents, InitialEventBodies) {
  EXPECT_EQ(initial_event_body("cds"),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
            "<SystemUpdateID>0</SystemUpdateID></e:property></e:propertyset>");
  // This service reports three variables, each in its own property. The empty SinkProtocolInfo
  // must still be present.
  EXPECT_EQ(initial_event_body("cms"),
            "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
            "<SourceProtocolInfo>http-get:*:*:*</SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>"
            "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0</CurrentConnectionIDs></e:property>"
            "</e:propertyset>");
}

using media_test_support::lowercase;
using media_test_support::OneRequestListener;

TEST(MediaEventNotifier, ANewSubscriberGetsOneNotifyWithSeqZero) {
  OneRequestListener listener;
  auto state = std::make_shared<MediaState>();
  auto stop = MediaStop::make();
  core::Runtime runtime(2, 1);
  // Fulfilled when the notifier task finishes, which lets the test wait for its end with a time
  // limit.
  std::promise<void> ended;
  // The notifier is started while the state is still empty, so it has to notice a subscription
  // that arrives later.
  runtime.spawn(run_event_notifier(state, stop), [&](std::exception_ptr) { ended.set_value(); });

  // Passed as the peer because the callback has to name the address the subscription came from.
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const std::string callback = "<http://127.0.0.1:" + std::to_string(listener.port()) + "/notify?x=1>";
  const EventAnswer made = handle_event_subscription(*state, "cms", "SUBSCRIBE",
                                                     {std::nullopt, callback, "upnp:event", std::nullopt}, loopback,
                                                     Clock::now());
  ASSERT_EQ(made.status, 200);
  const std::string request = listener.take(Clock::now() + test::wait_deadline());
  // Only the head is lowered, since header names may come in any case. The request line and the
  // body are compared as received.
  const std::string head = lowercase(request.substr(0, request.find("\r\n\r\n")));
  EXPECT_TRUE(request.starts_with("NOTIFY /notify?x=1 HTTP/1.1\r\n")) << request;
  // Each line is searched with a line break on both sides, so a header with a longer name or extra
  // text in its value does not match.
  for (const std::string& line : std::vector<std::string>{"nt: upnp:event", "nts: upnp:propchange", "seq: 0", "sid: " + lowercase(made.sid),
                                 "content-type: text/xml; charset=\"utf-8\"",
                                 "host: 127.0.0.1:" + std::to_string(listener.port())})
    EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << line << " in " << request;
  // The blank line in the pattern proves that the body is exactly this text, with nothing before
  // or after it.
  EXPECT_TRUE(request.ends_with("\r\n\r\n" + initial_event_body("cms"))) << request;
  EXPECT_FALSE(state->subscriptions.at(made.sid).initial_event_pending);

  // With no event left to send, the notifier is idle here, and the stop must wake it.
  stop->raise();
  ASSERT_EQ(ended.get_future().wait_for(test::wait_deadline()), std::future_status::ready)
      << "the event task never ended after its stop";
}

TEST(MediaEventNotifier, StopEndsASendStillWaitingForItsSubscriber) {
  OneRequestListener silent;  // accepts the connection, never answers
  auto state = std::make_shared<MediaState>();
  auto stop = MediaStop::make();
  core::Runtime runtime(2, 1);
  // Subscribed before the notifier starts, so the event is already pending on its first look.
  handle_event_subscription(*state, "cds", "SUBSCRIBE",
                            {std::nullopt, "<http://127.0.0.1:" + std::to_string(silent.port()) + "/>", "upnp:event",
                             std::nullopt},
                            boost::asio::ip::make_address("127.0.0.1"), Clock::now());
  std::promise<void> ended;
  runtime.spawn(run_event_notifier(state, stop), [&](std::exception_ptr) { ended.set_value(); });
  const auto until = Clock::now() + test::wait_deadline();
  const auto still_pending = [&] {
    // The notifier changes this flag from a runtime thread. The map holds a single subscription,
    // so begin() is that one.
    std::lock_guard lock(state->subscriptions_lock);
    return state->subscriptions.begin()->second.initial_event_pending;
  };
  // The stop must come after the event has been taken. Raised earlier, it would only end an idle
  // task and not a send that waits for an answer.
  while (still_pending()) {
    ASSERT_LT(Clock::now(), until) << "the event task never took the subscription";
    std::this_thread::sleep_for(5ms);
  }
  stop->raise();
  // The listener never replies, so finishing in time depends on the stop reaching into the send.
  ASSERT_EQ(ended.get_future().wait_for(test::wait_deadline()), std::future_status::ready)
      << "the event task never ended after its stop";
}

// A subscriber may answer a NOTIFY with any amount of body; the host takes
// the head and lets the connection go, so the subscriber cannot hand it
// more than the few KiB that ride along and what the kernel buffers.
TEST(MediaEventNotifier, ASubscribersLongAnswerIsNotReadWhole) {
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at bind. getsockname then writes it back
  // into this struct, from which the callback address is built.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  socklen_t length = sizeof local;
  ::getsockname(listening, reinterpret_cast<sockaddr*>(&local), &length);

  // Far more than the socket buffers are expected to hold, so the subscriber can only deliver all
  // of it if the host keeps reading.
  constexpr std::size_t kBody = 8 * 1024 * 1024;
  std::promise<std::pair<std::size_t, bool>> delivered;  // body bytes taken, all of it
  std::thread subscriber([&] {
    // One deadline covers the waits for the connection, the request and the room to send, so the
    // thread ends by itself and the join below cannot hang.
    const auto until = Clock::now() + test::wait_deadline();
    std::size_t taken = 0;
    const int connection = test::wait_for_fd(listening, POLLIN, until) == 0
                               ? -1
                               : ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      // Bytes count as taken once the kernel accepts them, so a small send buffer keeps that count
      // close to what has really left for the host.
      const int small = 4096;
      ::setsockopt(connection, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      char request[4096];
      std::string seen;
      // Reads up to the closing tag of the event body, so the answer starts only after the whole
      // NOTIFY has arrived.
      while (seen.find("</e:propertyset>") == std::string::npos && test::wait_for_fd(connection, POLLIN, until) != 0) {
        const ssize_t got = ::read(connection, request, sizeof request);
        if (got <= 0) break;
        seen.append(request, static_cast<std::size_t>(got));
      }
      // Announces the full 8 MiB, so a client that honours Content-Length to the end would read
      // all of it.
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      ::send(connection, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk(16 * 1024, 'x');
      while (taken < kBody && test::wait_for_fd(connection, POLLOUT, until) != 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process. MSG_DONTWAIT leaves the waiting to wait_for_fd, which keeps the
        // deadline.
        const ssize_t sent = ::send(connection, chunk.data(), std::min(chunk.size(), kBody - taken), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EAGAIN) continue;
        // Leaving here is the expected way out: the host has closed its end and the send fails
        // before kBody is reached.
        if (sent <= 0) break;
        taken += static_cast<std::size_t>(sent);
      }
      ::close(connection);
    }
    delivered.set_value({taken, taken == kBody});
  });

  core::Runtime runtime(2, 1);
  std::promise<void> ended;
  const std::string callback = "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "/";
  // Calls the sender directly with a hand-made event, so no state, subscription or notifier takes
  // part.
  runtime.spawn(send_initial_event(PendingEvent{"cds", callback, "uuid:1"}), [&](std::exception_ptr) { ended.set_value(); });
  auto answer = delivered.get_future();
  const bool answered = answer.wait_for(test::wait_deadline()) == std::future_status::ready;
  // Join and close come before the assertions, because a failing ASSERT returns from the test and
  // destroying a thread that is still joinable would terminate the process.
  subscriber.join();
  ::close(listening);
  ASSERT_TRUE(answered) << "the subscriber never finished its answer";
  ASSERT_EQ(ended.get_future().wait_for(test::wait_deadline()), std::future_status::ready)
      << "the NOTIFY never ended";
  const auto [taken, whole] = answer.get();
  EXPECT_FALSE(whole) << "the host read the whole 8 MiB answer";
  // Half of the body leaves room for what the kernel buffers on both ends, while still proving
  // that the host stopped early.
  EXPECT_LT(taken, std::size_t{4} * 1024 * 1024);
}

}  // namespace media_events_test
}  // namespace tx::share
