// A media share through the headless host, inside a network namespace: the
// share runs on 10.77.0.1/24, players call it with curl from 10.77.0.2.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "json/json.h"
#include "media_share/media_test_support.h"
#include "main/host_session.h"
#include "remote/support/network_namespace.h"
#include "share/media_descriptions.h"
#include "share/media_discovery.h"
#include "share/media_events.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"

namespace tx::share {
namespace media_share_host_scenario_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void run_ip(std::vector<std::string> args) {
  // A failed command throws, so the scenario does not go on with an address or route missing and
  // report misleading errors later.
  const auto result = test::run_process("/usr/sbin/ip", args, "");
  if (result.exit_code != 0) throw std::runtime_error("ip failed: " + result.err);
}

struct Curl {
  std::string head;  // status line and headers, lower-cased names kept as sent
  std::string body;
  // Stays 0 when no complete status line was received, which no expected status equals.
  int status = 0;
};

// curl from the player's address; -D writes the head apart from the body.
Curl curl(const test::TempDir& dir, std::vector<std::string> args) {
  // Every call writes to the same file in the given directory, so calls must follow one another
  // and each head is read before the next request.
  const auto head_file = dir.path() / "head.txt";
  std::vector<std::string> all{"--silent", "--max-time", "20", "--interface", "10.77.0.2", "-D", head_file.string()};
  all.insert(all.end(), args.begin(), args.end());
  const auto result = test::run_process("/usr/bin/curl", all, "");
  Curl out;
  std::ifstream in(head_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  out.head = text.str();
  out.body = result.out;
  // In "HTTP/1.1 200" the code starts at offset 9 and takes three characters. The size check keeps
  // substr and stoi away from an empty or cut-off head.
  if (out.head.size() > 12) out.status = std::stoi(out.head.substr(9, 3));
  return out;
}

// Compares one entire header line, name and value, ignoring case. The line break required in front
// means the status line cannot match. The cast to unsigned char is needed because tolower is
// undefined for negative values.
bool has_header(const Curl& answer, std::string_view line) {
  std::string head = answer.head, wanted(line);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find("\r\n" + wanted + "\r\n") != std::string::npos;
}

std::string header_value(const Curl& answer, std::string_view name) {
  std::string head = answer.head;
  // The search runs on a lowered copy, but the value is cut from the original at the same offsets,
  // so a SID or file name keeps its case. The name must be passed in lower case.
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + std::string(name) + ": ");
  // A missing header and one with an empty value look the same to the caller.
  if (at == std::string::npos) return {};
  // Skips the line break, the name and ": ". For "sid" that is 4 + 3 = 7 characters.
  const auto begin = at + 4 + name.size();
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// The arguments go in as raw XML without escaping, so callers pass ready-made elements. This also
// lets the fault cases wrap or prefix the envelope freely.
std::string soap(std::string_view service_type, std::string_view action, std::string_view arguments) {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" + std::string(action) +
         " xmlns:u=\"" + std::string(service_type) + "\">" + std::string(arguments) + "</u:" + std::string(action) +
         "></s:Body></s:Envelope>";
}

std::string browse_arguments(std::string_view id, std::string_view flag = "BrowseDirectChildren",
                             std::string_view sort = "") {
  // A RequestedCount of 0 asks for all entries, so the counts in the answer are not cut by paging.
  return "<ObjectID>" + std::string(id) + "</ObjectID><BrowseFlag>" + std::string(flag) +
         "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
         "<SortCriteria>" + std::string(sort) + "</SortCriteria>";
}

// Folds status and UPnP error into one text such as "500 701". An answer without an errorCode
// element gives just the status, so success reads "200".
std::string error_code(const Curl& answer) {
  const auto begin = answer.body.find("<errorCode>");
  if (begin == std::string::npos) return std::to_string(answer.status);
  // 11 is the length of "<errorCode>".
  return std::to_string(answer.status) + " " +
         answer.body.substr(begin + 11, answer.body.find("</errorCode>") - begin - 11);
}

using media_test_support::unescape;

// A UDP socket on port 1900 joined on the share's address: what the share announces.
class AnnouncementListener {
 public:
  AnnouncementListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Has to be set before bind: it lets this socket use port 1900 alongside another that sets the
    // same option. Multicast datagrams are then delivered to each joined socket, so listening
    // takes nothing away from the host.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1900);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ::inet_addr("239.255.255.250");
    membership.imr_interface.s_addr = ::inet_addr("10.77.0.1");
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  }
  ~AnnouncementListener() { ::close(fd_); }
  // Every announcement queued now or arriving before `until`.
  std::vector<std::string> notifies(Clock::time_point until, std::size_t count) {
    std::vector<std::string> got;
    char buffer[8192];
    // Returns as soon as `count` announcements are collected, otherwise at `until` with however
    // many came. Later ones stay queued in the socket for the next call.
    while (got.size() < count) {
      // Reads without blocking first, so datagrams that are already queued are returned even when
      // `until` has passed. Only an empty queue leads to the wait.
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (test::wait_for_fd(fd_, POLLIN, until) == 0) break;
        continue;
      }
      std::string datagram(buffer, static_cast<std::size_t>(n));
      // Searches sent to the group arrive on the same port and are dropped here without counting.
      if (datagram.starts_with("NOTIFY ")) got.push_back(std::move(datagram));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

json::Value share_request(const std::string& folder, const char* name, std::optional<std::string> password) {
  json::Value request{{"name", name},          {"paths", json::Value::array({folder})},
                      {"profileId", "p1"},     {"restrictedPaths", json::Value::array()},
                      {"address", "10.77.0.1"}, {"folderContents", false},
                      {"webShare", true},      {"mediaShare", true}};
  // Without a password the key is left out altogether instead of being sent as null. mediaShare is
  // true in both cases, so a protected share is refused by the host and not by this request.
  if (password) request["password"] = *password;
  return json::Value{{"request", request}};
}

TEST(MediaShareHostScenario, PlayersFindBrowseSubscribeAndStream) {
  // The lambda returns its findings as text instead of using test macros. Each failed check adds a
  // line and the scenario goes on, so one run can show several faults; only a share that fails to
  // start ends it early.
  const std::string answer = test::in_network_namespace([]() -> std::string {
    // Loopback normally has multicast switched off. Both addresses are put on it, so share and
    // player talk inside one namespace, and the route sends the SSDP group address the same way.
    run_ip({"link", "set", "lo", "multicast", "on"});
    run_ip({"addr", "add", "10.77.0.1/24", "dev", "lo"});
    run_ip({"addr", "add", "10.77.0.2/24", "dev", "lo"});
    run_ip({"route", "add", "239.0.0.0/8", "dev", "lo"});
    // Declared before the session, so it is destroyed after it and the shared folder outlives the
    // host that serves it.
    test::TempDir dir;
    const auto folder = dir.path() / "Media";
    std::filesystem::create_directories(folder / "Music");
    std::filesystem::create_directories(folder / "sub");
    // The 1000 bytes reappear below as size="1000" in the listing and as the source of the ranged
    // read.
    std::ofstream(folder / "Music" / "Song One.mp3", std::ios::binary) << std::string(1000, 's');
    std::ofstream(folder / "notes.txt") << "text";
    std::ostringstream report;

    // Must exist before the share starts, or the first alive announcements would be lost. They
    // wait in the socket until they are read.
    AnnouncementListener announcements;
    test::HostSession session;
    // Written before the start request, which refers to the profile p1.
    std::ofstream(session.host().config_dir() / "profiles.json")
        << R"({"state":{"profiles":[{"id":"p1"}],"activeProfileId":"p1"}})";
    session.send(1, "quick_server_start", share_request(folder.string(), "Films & Music", std::nullopt));
    const json::Value summary = session.reply(1);
    if (!summary.contains("ok")) return "start failed: " + summary.dump();
    const json::Value& share = summary["ok"];
    if (share["mediaShare"] != true) report << "summary says mediaShare " << share["mediaShare"].dump() << "\n";
    const std::string id = share["id"].get<std::string>();
    const std::string url = share["url"].get<std::string>();
    const std::string origin = url.substr(0, url.find('/', 7));
    const std::string base = origin + "/_tx/" + id + "/";
    // A local copy of the state the host should have built from the same origin and id. The
    // expected texts are made from it with the share's own functions. The friendly name is set by
    // hand because create_media_state gives the general one.
    auto state = create_media_state(origin, id);
    state->friendly_name = "Tarvex · Films & Music";

    // Returns at the fifth announcement, so the long deadline costs time only on failure. The
    // comparison below covers order as well as content.
    const auto alive = announcements.notifies(Clock::now() + test::wait_deadline(), 5);
    std::vector<std::string> expected_alive;
    for (const auto& target : discovery_targets(*state)) expected_alive.push_back(build_ssdp_notify(*state, target, true));
    if (alive != expected_alive) report << "the five alive announcements differ (" << alive.size() << ")\n";

    // Documents, GET and HEAD.
    const Curl device = curl(dir, {base + "device.xml"});
    if (device.status != 200 || device.body != render_device_description(*state) ||
        !has_header(device, "content-type: text/xml; charset=\"utf-8\"") ||
        header_value(device, "content-length") != std::to_string(device.body.size()) ||
        !has_header(device, "x-content-type-options: nosniff"))
      report << "device.xml: " << device.head << device.body << "\n";
    // Both service descriptions are fetched twice, since HEAD must report the length that GET
    // really delivers.
    for (const char* key : {"cds", "cms"}) {
      const Curl get = curl(dir, {base + key + ".xml"});
      const Curl head = curl(dir, {"-I", base + key + ".xml"});
      if (get.body != render_service_description(key)) report << key << ".xml differs\n";
      // curl -I prints the head as its output: no body bytes follow it.
      if (head.status != 200 || head.body != head.head ||
          header_value(head, "content-length") != std::to_string(get.body.size()))
        report << "HEAD " << key << ".xml: " << head.head << "\n";
    }
    if (curl(dir, {base + "other.xml"}).status != 404) report << "another media path was not 404\n";
    // The address does exist, but only for SUBSCRIBE and UNSUBSCRIBE.
    if (curl(dir, {base + "event/cds"}).status != 404) report << "GET of an event address was not 404\n";

    // Control.
    const std::string cds = "urn:schemas-upnp-org:service:ContentDirectory:1";
    const std::string cms = "urn:schemas-upnp-org:service:ConnectionManager:1";
    // The SOAPACTION value is passed on unchanged, so a caller decides whether it is quoted. The
    // first Browse below sends it with quotes and the others without, and both forms must work.
    const auto post = [&](const std::string& key, const std::string& action_header, const std::string& body) {
      return curl(dir, {"-X", "POST", "-H", "SOAPACTION: " + action_header, "-H", "Content-Type: text/xml",
                        "--data-binary", body, base + "control/" + key});
    };
    const Curl top = post("cds", "\"" + cds + "#Browse\"", soap(cds, "Browse", browse_arguments("0")));
    // The listing is an XML document carried as escaped text inside the SOAP answer, so it has to
    // be unescaped before looking for elements.
    if (top.status != 200 || unescape(top.body).find("<container id=\"r:0\" parentID=\"0\"") == std::string::npos)
      report << "Browse of 0: " << top.body << "\n";
    const Curl music = post("cds", cds + "#Browse", soap(cds, "Browse", browse_arguments("r:0/Music")));
    const std::string music_didl = unescape(music.body);
    // Object id r:0/Music/Song%20One.mp3 becomes the stream path 0/Music/Song%20One.mp3: the
    // root's number comes first and the space stays percent-encoded in both.
    const std::string res_prefix = origin + "/_tx/" + id + "/stream/0/Music/Song%20One.mp3";
    if (music_didl.find("<item id=\"r:0/Music/Song%20One.mp3\" parentID=\"r:0/Music\"") == std::string::npos ||
        music_didl.find("size=\"1000\">" + res_prefix + "</res>") == std::string::npos)
      report << "Browse of r:0/Music: " << music.body << "\n";
    // The root holds Music, sub and notes.txt. Both counts must be 2, so unlisted files are left
    // out of TotalMatches too and a player does not ask for entries that never come.
    const Curl children = post("cds", cds + "#Browse", soap(cds, "Browse", browse_arguments("r:0", "BrowseDirectChildren", "+dc:title")));
    if (children.body.find("<NumberReturned>2</NumberReturned><TotalMatches>2</TotalMatches>") == std::string::npos)
      report << "Browse of r:0 (a text file is not listed): " << children.body << "\n";
    if (post("cms", cms + "#GetProtocolInfo", soap(cms, "GetProtocolInfo", "")).body.find(
            "<Source>http-get:*:*:*</Source>") == std::string::npos)
      report << "GetProtocolInfo failed\n";
    struct FaultCase {
      std::string key, action, body, expected;
    };
    // The codes tell the causes apart: 401 for an action sent to the wrong service, 402 for a body
    // or argument that cannot be used, 701 for an unknown object, 706 for an unknown connection
    // and 709 for an unsupported sort. A file that exists but is not media gives 402, while a
    // missing path gives 701.
    const std::vector<FaultCase> faults{
        {"cms", cms + "#GetCurrentConnectionInfo",
         soap(cms, "GetCurrentConnectionInfo", "<ConnectionID>0</ConnectionID>"), "200"},
        {"cms", cms + "#GetCurrentConnectionInfo",
         soap(cms, "GetCurrentConnectionInfo", "<ConnectionID>1</ConnectionID>"), "500 706"},
        {"cms", cds + "#Browse", soap(cds, "Browse", browse_arguments("0")), "500 401"},
        {"cds", cds + "#Browse", "<!DOCTYPE x>" + soap(cds, "Browse", browse_arguments("0")), "500 402"},
        {"cds", cds + "#Browse", soap(cds, "Browse", browse_arguments("x:1")), "500 701"},
        {"cds", cds + "#Browse", soap(cds, "Browse", browse_arguments("r:0/Nowhere")), "500 701"},
        {"cds", cds + "#Browse", soap(cds, "Browse", browse_arguments("r:0/notes.txt", "BrowseMetadata")), "500 402"},
        {"cds", cds + "#Browse", soap(cds, "Browse", browse_arguments("0", "BrowseDirectChildren", "+upnp:class")), "500 709"},
        {"cds", cds + "#Browse", "\xff" + soap(cds, "Browse", browse_arguments("0")), "500 402"},
    };
    for (const FaultCase& f : faults)
      if (const Curl got = post(f.key, f.action, f.body); error_code(got) != f.expected)
        report << f.action << " " << f.body.substr(0, 60) << ": " << error_code(got) << " not " << f.expected << "\n";

    // Events.
    media_test_support::OneRequestListener callback("10.77.0.2");
    const Curl subscribed = curl(dir, {"-X", "SUBSCRIBE", "-H",
                                       "CALLBACK: <http://10.77.0.2:" + std::to_string(callback.port()) + "/e>", "-H",
                                       "NT: upnp:event", base + "event/cds"});
    const std::string sid = header_value(subscribed, "sid");
    if (subscribed.status != 200 || header_value(subscribed, "timeout") != "Second-1800" ||
        !std::regex_match(sid, std::regex("uuid:[0-9a-f-]{36}")))
      report << "SUBSCRIBE: " << subscribed.head << "\n";
    // The first event must follow the subscription promptly: one second is the limit here, not the
    // general test deadline.
    const std::string notify = callback.take(Clock::now() + 1s);
    if (!notify.starts_with("NOTIFY /e HTTP/1.1") || notify.find("\r\nseq: 0\r\n") == std::string::npos ||
        !notify.ends_with(initial_event_body("cds")))
      report << "no NOTIFY within 1 s: " << notify << "\n";
    if (curl(dir, {"-X", "SUBSCRIBE", "-H", "CALLBACK: <http://10.77.0.9/e>", "-H", "NT: upnp:event",
                   base + "event/cds"}).status != 412)
      report << "a callback to another address was not refused\n";
    // The || runs the requests in order: the first must succeed, and only then is the second sent
    // with the same SID, which has to be unknown by now.
    if (curl(dir, {"-X", "UNSUBSCRIBE", "-H", "SID: " + sid, base + "event/cds"}).status != 200 ||
        curl(dir, {"-X", "UNSUBSCRIBE", "-H", "SID: " + sid, base + "event/cds"}).status != 412)
      report << "UNSUBSCRIBE did not answer 200 then 412\n";

    // Streams.
    const Curl ranged = curl(dir, {"-r", "0-99", res_prefix});
    if (ranged.status != 206 || ranged.body != std::string(100, 's') ||
        header_value(ranged, "contentfeatures.dlna.org").empty() || header_value(ranged, "transfermode.dlna.org").empty())
      report << "ranged stream: " << ranged.head << "\n";
    // The file is inside the shared folder, so the 404 shows that the stream path serves only
    // media and not whatever the share contains.
    if (curl(dir, {base + "stream/0/notes.txt"}).status != 404) report << "a text file under the stream prefix was served\n";
    if (curl(dir, {base + "stream/0/Music/"}).status != 404) report << "a folder under the stream prefix was served\n";

    // A protected share is no media server.
    session.send(2, "quick_server_start", share_request(folder.string(), "Locked", std::string("4321")));
    const json::Value locked = session.reply(2);
    if (!locked.contains("ok")) return report.str() + "protected start failed: " + locked.dump();
    const std::string locked_url = locked["ok"]["url"].get<std::string>();
    const std::string locked_id = locked["ok"]["id"].get<std::string>();
    if (locked["ok"]["mediaShare"] != false) report << "the protected share says mediaShare true\n";
    const std::string locked_origin = locked_url.substr(0, locked_url.find('/', 7));
    if (curl(dir, {locked_origin + "/_tx/" + locked_id + "/device.xml"}).status != 404)
      report << "the protected share answers its description\n";
    // Listens for the whole 1.5 s unless 20 announcements arrive. Looking for the protected
    // share's UDN ignores any from the first share, and reading them here clears the queue before
    // the byebyes are counted.
    for (const auto& datagram : announcements.notifies(Clock::now() + 1500ms, 20))
      if (datagram.find(format_device_udn(locked_id)) != std::string::npos) report << "the protected share announced itself\n";

    // Stop: the answer comes after the byebyes went out.
    session.send(3, "quick_server_stop", json::Value{{"id", id}});
    const json::Value stopped = session.reply(3);
    if (stopped.dump() != R"({"id":3,"ok":null})") report << "stop: " << stopped.dump() << "\n";
    // The short wait is deliberate: the byebyes should already be queued when the stop is
    // answered, so a host that sent them later would be caught.
    const auto byebye = announcements.notifies(Clock::now() + 200ms, 5);
    std::vector<std::string> expected_byebye;
    // Built from the same state as the alive texts, so a byebye has to name exactly the USNs that
    // were announced.
    for (const auto& target : discovery_targets(*state)) expected_byebye.push_back(build_ssdp_notify(*state, target, false));
    if (byebye != expected_byebye) report << "the five byebyes had not gone out at the stop's answer (" << byebye.size() << ")\n";
    session.send(4, "quick_server_stop", json::Value::object());
    // Waits for the answer so that the host has handled this last stop before the session is torn
    // down.
    session.reply(4);
    return report.str();
  });
  // An empty report means each check passed. Otherwise the failure message shows the collected
  // lines.
  EXPECT_EQ(answer, "");
}

}  // namespace media_share_host_scenario_test
}  // namespace tx::share
