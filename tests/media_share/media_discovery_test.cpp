/*
 * Fixes the texts and decisions of SSDP discovery for a media share without opening a socket. A
 * share's origin and id go into a MediaState, and the target list, USNs, NOTIFY texts and search
 * answers are all derived from that state. For incoming searches the steps are checked separately:
 * parsing the datagram, allowing the sender, choosing a delay and limiting replies per address.
 * The time is passed in as a value where it matters, so the two-second reply window is tested
 * without sleeping.
 */
#include "share/media_discovery.h"

#include <gtest/gtest.h>

#include <set>

namespace tx::share {
namespace media_discovery_test {

// 48 characters: the first 32 in lower case, the last 16 in upper case. The change of case makes
// it visible if anything past the 32nd character leaks into the UDN.
constexpr std::string_view kShareId = "0123456789abcdef0123456789abcdefFEDCBA9876543210";
// The first 32 characters of the id grouped 8-4-4-4-12.
constexpr std::string_view kUdn = "uuid:01234567-89ab-cdef-0123-456789abcdef";

std::shared_ptr<MediaState> sample_state() { return create_media_state("http://192.168.1.10:40001", kShareId); }

TEST(MediaState, UdnTakesTheFirst32CharactersGrouped) {
  const auto state = sample_state();
  EXPECT_EQ(state->udn, kUdn);
  EXPECT_EQ(state->udn.find("FEDCBA"), std::string::npos);
  // A function that returned a fixed text would pass the equality above, so a second id must give
  // a different UDN.
  EXPECT_NE(format_device_udn("ffffffffffffffffffffffffffffffff0000000000000000"), state->udn);
  // The address keeps the full 48-character id in its own case, while the UDN uses only its first
  // 32 characters.
  EXPECT_EQ(state->base_address, "http://192.168.1.10:40001/_tx/0123456789abcdef0123456789abcdefFEDCBA9876543210/");
  EXPECT_EQ(state->friendly_name, "Tarvex Quick Server");
  EXPECT_EQ(media_origin(*state), "http://192.168.1.10:40001");
}

TEST(SsdpTexts, TargetsUsnsNotifiesAndAnswers) {
  const auto state = sample_state();
  const auto targets = discovery_targets(*state);
  const std::array<std::string, 5> expected_targets{
      "upnp:rootdevice", std::string(kUdn), "urn:schemas-upnp-org:device:MediaServer:1",
      "urn:schemas-upnp-org:service:ContentDirectory:1", "urn:schemas-upnp-org:service:ConnectionManager:1"};
  // Arrays compare element by element, so the order of the targets is fixed too. The announcements
  // go out in this order in the host scenario, which compares them as a list.
  EXPECT_EQ(targets, expected_targets);
  // For the UDN as target the USN is the bare UDN, not the UDN joined to itself. Other targets are
  // appended after "::", as the next line shows.
  EXPECT_EQ(discovery_usn(*state, std::string(kUdn)), kUdn);
  EXPECT_EQ(discovery_usn(*state, "upnp:rootdevice"), std::string(kUdn) + "::upnp:rootdevice");

  const std::string location = state->base_address + "device.xml";
  EXPECT_EQ(build_ssdp_notify(*state, "upnp:rootdevice", true),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n"
            "USN: " + std::string(kUdn) + "::upnp:rootdevice\r\nCACHE-CONTROL: max-age=180\r\nLOCATION: " + location +
                "\r\nSERVER: Windows/10 UPnP/1.0 Tarvex/0.9\r\n\r\n");
  // A byebye carries no CACHE-CONTROL, LOCATION or SERVER line, unlike the alive message. Its NT
  // and USN are equal here because the target is the UDN.
  EXPECT_EQ(build_ssdp_notify(*state, std::string(kUdn), false),
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + std::string(kUdn) +
                "\r\nNTS: ssdp:byebye\r\nUSN: " + std::string(kUdn) + "\r\n\r\n");
  // A search answer names the target in ST where a NOTIFY uses NT, and has an EXT line with no
  // value.
  EXPECT_EQ(build_search_answer(*state, "urn:schemas-upnp-org:device:MediaServer:1"),
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=180\r\nEXT:\r\nLOCATION: " + location +
                "\r\nSERVER: Windows/10 UPnP/1.0 Tarvex/0.9\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n"
                "USN: " + std::string(kUdn) + "::urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n");
}

TEST(SsdpTexts, SearchTargetsMatchExactlyOrAll) {
  const auto state = sample_state();
  // Counts how many of the share's five targets a given ST would be answered for.
  const auto matches = [&](std::string_view st) {
    int n = 0;
    for (const auto& target : discovery_targets(*state)) n += search_matches(st, target) ? 1 : 0;
    return n;
  };
  // "ssdp:all" is the one value here that matches more than one target. The version, the letter
  // case and each digit of the UDN count in the others: version 2, an upper-case URN and a UDN
  // with another tail match nothing.
  EXPECT_EQ(matches("ssdp:all"), 5);
  EXPECT_EQ(matches("urn:schemas-upnp-org:device:MediaServer:1"), 1);
  EXPECT_EQ(matches(kUdn), 1);
  EXPECT_EQ(matches("urn:schemas-upnp-org:device:MediaServer:2"), 0);
  EXPECT_EQ(matches("URN:schemas-upnp-org:device:MediaServer:1"), 0);
  EXPECT_EQ(matches("uuid:01234567-89ab-cdef-0123-000000000000"), 0);
}

TEST(SsdpSearch, ParsesOnlyAcceptableSearches) {
  // The request line and HOST are valid in each case that uses this, so the outcome depends on the
  // headers that follow.
  const std::string head = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n";
  struct Case {
    std::string datagram;
    std::optional<SearchRequest> expected;
  };
  // MX must be a whole number from 1 to 5: "+5" passes, while 0, 6, "3x", -1 and a number too
  // large to hold are refused. An ST may have at most 127 characters. MAN must include its quotes,
  // and header names match in any letter case, but the request line must match exactly.
  const std::vector<Case> cases{
      {head + "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: ssdp:all\r\n\r\n", SearchRequest{"ssdp:all", 3}},
      {head + "man:\"ssdp:discover\"\r\nMx: +5\r\nSt:   upnp:rootdevice  \r\n\r\n", SearchRequest{"upnp:rootdevice", 5}},
      // A later header replaces an earlier one; a line without ":" is skipped.
      {head + "MX: 9\r\nnoise\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: a\r\n", SearchRequest{"a", 1}},
      // The name is not trimmed: "MX " is another header.
      {head + "MAN: \"ssdp:discover\"\r\nMX : 3\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: ssdp:discover\r\nMX: 3\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 0\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 6\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 3x\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: -1\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 99999999999999999999999\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nST: a\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 3\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: " + std::string(128, 's') + "\r\n\r\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: " + std::string(127, 's') + "\r\n\r\n",
       SearchRequest{std::string(127, 's'), 3}},
      {"M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: a\r\n\r\n", std::nullopt},
      {"m-search * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: a\r\n\r\n", std::nullopt},
      {" M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\nST: a\r\n\r\n", std::nullopt},
      // Lines ended by LF alone: no CR LF, so no request line.
      {"M-SEARCH * HTTP/1.1\nMAN: \"ssdp:discover\"\nMX: 3\nST: a\n\n", std::nullopt},
      {head + "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: \xff\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_search_request(c.datagram), c.expected) << c.datagram;

  // Fills the value of an extra header until the datagram has exactly 4096 bytes. The search is
  // otherwise valid, so the single byte added in the last check is what gets it refused.
  std::string padded = head + "MAN: \"ssdp:discover\"\r\nMX: 3\r\nST: a\r\nX: ";
  padded += std::string(4096 - padded.size(), 'p');
  EXPECT_TRUE(parse_search_request(padded));
  EXPECT_FALSE(parse_search_request(padded + "p"));
}

TEST(SsdpSearch, SendersMustBePrivateAndOnTheSharesSubnet) {
  const auto v4 = [](const char* text) { return boost::asio::ip::make_address_v4(text); };
  struct Case {
    const char* sender;
    const char* share;
    const char* mask;
    bool allowed;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.10", "255.255.255.0", true},
      {"192.168.2.20", "192.168.1.10", "255.255.255.0", false},
      {"10.0.0.5", "192.168.1.10", "255.255.255.0", false},
      {"8.8.8.8", "8.8.8.1", "255.255.255.0", false},
      {"172.16.0.9", "172.16.0.1", "255.255.0.0", true},
      {"172.32.0.9", "172.32.0.1", "255.255.0.0", false},
      {"127.0.0.1", "192.168.1.10", "0.0.0.0", false},
      {"127.0.0.1", "127.0.0.2", "255.0.0.0", true},
      {"169.254.1.1", "169.254.1.2", "255.255.0.0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_discovery_sender_allowed(v4(c.sender), v4(c.share), v4(c.mask)), c.allowed) << c.sender << " " << c.share;
}

TEST(SsdpSearch, AnswerDelayStaysBelowMx) {
  // These are the MX values the parser accepts.
  for (unsigned mx = 1; mx <= 5; ++mx) {
    std::set<long> seen;
    for (int i = 0; i < 200; ++i) {
      const auto delay = answer_delay(mx);
      ASSERT_GE(delay.count(), 0);
      // The bound is strict: MX 1 allows 0 to 999 ms, so an answer is not scheduled for the moment
      // the searcher stops listening.
      ASSERT_LT(delay.count(), static_cast<long>(mx) * 1000);
      seen.insert(delay.count());
    }
    // Even for MX 1, 200 evenly spread draws from 1000 values give about 180 different ones, so
    // 100 leaves a wide margin against chance failures.
    EXPECT_GT(seen.size(), 100u) << "delays for MX " << mx << " are not spread";
  }
}

TEST(SsdpSearch, OneAnswerPerAddressPerTwoSecondsAndAtMost256Addresses) {
  using namespace std::chrono_literals;
  ReplyWindow window;
  // A made-up time that the test moves by hand.
  const auto t0 = ReplyWindow::Clock::time_point{} + 100s;
  const auto a = boost::asio::ip::make_address_v4("192.168.1.20");
  EXPECT_TRUE(window.admit(a, t0));
  EXPECT_FALSE(window.admit(a, t0 + 1999ms));
  // The refused attempt at 1999 ms did not restart the window, which counts from the last admitted
  // one.
  EXPECT_TRUE(window.admit(a, t0 + 2s));
  for (std::uint32_t i = 1; i < 256; ++i)
    ASSERT_TRUE(window.admit(boost::asio::ip::address_v4(0x0A000000 + i), t0 + 2s)) << i;
  EXPECT_EQ(window.size(), 256u);
  // The table is full and its entries are only one second old, so a new address is turned away
  // instead of pushing out another.
  EXPECT_FALSE(window.admit(boost::asio::ip::make_address_v4("10.1.1.1"), t0 + 3s));
  EXPECT_TRUE(window.admit(boost::asio::ip::make_address_v4("10.1.1.1"), t0 + 4s));
  // At t0 + 4 s the 256 entries were two seconds old and were dropped, leaving the address just
  // admitted.
  EXPECT_EQ(window.size(), 1u);
}

}  // namespace media_discovery_test
}  // namespace tx::share
