// Web shares through the headless host inside a network namespace of their
// own: lo carries a private /24 (the share's and the visitor's addresses), a
// private /32, a link-local, a documentation (public) address and 127.0.0.1;
// curl runs in the same namespace from the address each case needs.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/host_session.h"
#include "test_support/subprocess.h"
#include "test_support/temp_dir.h"

namespace tx {
namespace web_share_host_test {

using test::HostSession;

// Starts web shares through a headless host and visits them with curl, both inside one network
// namespace made for the test. kSetUp gives lo its addresses and then turns the shell into the
// host. The fixture creates the shared folder before it launches the host, start() opens a share
// with usable defaults, and curl() visits it from a chosen source address. The host has to be
// running before any visit, because its process id names the namespace to enter.
constexpr char kSetUp[] =
    "ip link set lo up && ip addr add 10.77.0.1/24 dev lo && ip addr add 10.77.0.2/24 dev lo && "
    "ip addr add 192.168.77.5/32 dev lo && ip addr add 169.254.7.7/16 dev lo && "
    "ip addr add 203.0.113.9/24 dev lo && exec \"$0\" \"$@\"";

// Each test gets a fresh folder, host and namespace, so shares, profiles and sign-in counts do not
// carry over. host_ is declared after dir_ and is therefore destroyed first, while the shared
// folder still exists.
class WebShareHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // A trial run of unshare: a failed ASSERT in SetUp keeps the test body from running, so a
    // missing privilege shows up here and not as a puzzling failure later.
    ASSERT_EQ(test::run_process("/usr/bin/unshare", {"-n", "true"}, "").exit_code, 0)
        << "unshare -n is needed (run as root)";
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/curl")) << "curl is missing: scripts/setup installs it";
    std::filesystem::create_directories(folder() / "docs");
    std::string bytes(1000, '\0');
    // Gives data.bin exactly 1000 bytes, the size that the range, length and listing checks count
    // on.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(folder() / "data.bin", std::ios::binary) << bytes;
    std::ofstream(folder() / "movie.mp4", std::ios::binary) << "mp4";
    std::ofstream(folder() / "docs" / "secret.txt") << "s";
    // The host's command line follows the script, so its program becomes $0 and the rest "$@".
    // Since each stage replaces itself by exec, the host keeps the process id that was started,
    // and curl() can find the namespace through it.
    host_ = std::make_unique<HostSession>(std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", kSetUp});
  }

  // The last part of this path, "shared", is also the label the share reports.
  std::filesystem::path folder() const { return dir_.path() / "shared"; }

  json::Value call(std::string_view command, json::Value args = json::Value::object()) {
    const int id = ++next_id_;
    host_->send(id, command, args);
    return host_->reply(id);
  }

  json::Value start(json::Value request) {
    // emplace() adds a key only when it is absent, so whatever a test passes wins over these
    // defaults.
    request.emplace("profileId", "personal");
    request.emplace("restrictedPaths", json::Value::array());
    request.emplace("address", "10.77.0.1");
    request.emplace("folderContents", false);
    // With a single shared path, the tests reach the folder as "0/" below the share's URL.
    if (!request.contains("paths")) request["paths"] = {folder().string()};
    return call("quick_server_start", {{"request", request}});
  }

  // curl inside the host's namespace, from `from`.
  test::ProcessResult curl(std::vector<std::string> args, std::string from = "10.77.0.2") {
    // nsenter changes only the network namespace, so curl still sees the test's own files, such as
    // the cookie jar. --interface sets the source address, which is what the server judges a
    // visitor by.
    std::vector<std::string> all = {"--net=/proc/" + std::to_string(host_->host().pid()) + "/ns/net", "/usr/bin/curl",
                                    "--silent", "--show-error", "--max-time", "20", "--interface", from};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_process("/usr/bin/nsenter", all, "");
  }

  test::TempDir dir_;
  std::unique_ptr<HostSession> host_;
  // call() counts up from 1; the one id chosen by hand, 99, lies beyond what that test reaches.
  int next_id_ = 0;
};

TEST_F(WebShareHost, InterfacesAndStartAndStop) {
  const json::Value interfaces = call("quick_server_interfaces");
  EXPECT_EQ(interfaces["ok"], json::Value::parse(R"([
      {"name":"lo","address":"10.77.0.1","netmask":"255.255.255.0"},
      {"name":"lo","address":"10.77.0.2","netmask":"255.255.255.0"},
      {"name":"lo","address":"192.168.77.5","netmask":"255.255.255.255"}])"))
      << interfaces.dump();

  for (const char* address : {"127.0.0.1", "169.254.7.7", "203.0.113.9"}) {
    const json::Value refused = start({{"address", address}});
    EXPECT_EQ(refused["err"], "Choose an active local connection.") << address;
  }
  // Goes around start(), whose defaults would complete the request. A find() result of 0 means
  // that the error begins with this text; the rest of it is left open.
  EXPECT_EQ(call("quick_server_start", {{"request", {{"paths", json::Value::array()}}}})["err"].get<std::string>().find(
                "invalid args `request`"),
            0u);

  const json::Value first = start({{"name", " Holiday "}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  // A reference into first, which therefore has to outlive every use of summary.
  const json::Value& summary = first["ok"];
  const std::string id = summary["id"];
  EXPECT_EQ(id.size(), 48u);
  EXPECT_EQ(summary["name"], "Holiday");
  EXPECT_EQ(summary["protected"], false);
  EXPECT_TRUE(summary["url"].get<std::string>().starts_with("http://10.77.0.1:"));
  EXPECT_TRUE(summary["url"].get<std::string>().ends_with("/" + id + "/"));
  EXPECT_TRUE(summary["qrSvg"].get<std::string>().starts_with("<?xml"));
  EXPECT_EQ(summary["labels"], json::Value::array({"shared"}));
  EXPECT_EQ(summary["containsFolders"], true);
  EXPECT_EQ(summary["interfaceName"], "lo");
  EXPECT_EQ(summary["mediaShare"], false);

  // Eight run at once; the ninth is refused.
  std::vector<std::string> ids = {id};
  // Counting from 1 adds seven shares to the one already running, which makes eight.
  for (int i = 1; i < 8; ++i) ids.push_back(start({})["ok"]["id"]);
  EXPECT_EQ(start({})["err"], "Up to 8 shares can run at the same time.");
  EXPECT_EQ(call("quick_server_status")["ok"].size(), 8u);

  const std::string url = summary["url"];
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url}).out, "200");
  EXPECT_EQ(call("quick_server_stop", {{"id", "nonexistent"}})["ok"], nullptr);
  EXPECT_EQ(call("quick_server_stop", {{"id", id}})["ok"], nullptr);
  // The reply came after the server ended: nothing listens there any more.
  EXPECT_NE(curl({"-o", "/dev/null", url}).exit_code, 0);
  // The unknown id took no share down, so 8 - 1 = 7 remain. A stop without an id then ends all of
  // them.
  EXPECT_EQ(call("quick_server_status")["ok"].size(), 7u);
  EXPECT_EQ(call("quick_server_stop")["ok"], nullptr);
  EXPECT_EQ(call("quick_server_status")["ok"], json::Value::array());

  // A viewer window may not drive shares.
  host_->host().write(test::host_call(99, "quick_server_status", json::Value::object(), "viewer-1") + "\n");
  EXPECT_EQ(host_->reply(99)["err"], "Command quick_server_status not allowed by ACL");
}

TEST_F(WebShareHost, PagesFilesAndPeers) {
  const json::Value started = start({});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string url = started["ok"]["url"];  // http://10.77.0.1:port/id/
  const std::string file = url + "0/data.bin";

  // --include puts the headers in front of the body, so one string serves both the header check
  // and the searches in the page.
  const auto page = curl({"--include", "-H", "Accept-Language: de", url + "0/"});
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_TRUE(page.out.starts_with("HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nx-content-type-options: nosniff\r\n"
                                   "referrer-policy: no-referrer\r\ncontent-security-policy: default-src 'none'; "
                                   "script-src 'sha256-"))
      << page.out.substr(0, 400);
  EXPECT_NE(page.out.find(R"(<html lang="de">)"), std::string::npos);
  EXPECT_NE(page.out.find("BIN · 1000 B"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    std::string expected;
  } ranges[] = {
      {{"-r", "0-499"}, "206 500 bytes 0-499/1000"},
      {{"-r", "900-"}, "206 100 bytes 900-999/1000"},
      {{"-r", "-300"}, "206 300 bytes 700-999/1000"},
      {{"-r", "1000-"}, "416 0 bytes */1000"},
      {{"-r", "0-1,5-6"}, "416 0 bytes */1000"},
      {{}, "200 1000 "},
  };
  // The file has bytes 0 to 999: "900-" yields 100 bytes, "-300" means the last 300 (700-999), and
  // "1000-" starts just past the end. Two ranges in one request get 416 as well. Without a range
  // there is no Content-Range header, hence the trailing space in the last row.
  for (const auto& c : ranges) {
    std::vector<std::string> args = c.args;
    for (const char* part : {"-o", "/dev/null", "-w", "%{http_code} %{size_download} %header{content-range}"})
      args.emplace_back(part);
    args.push_back(file);
    EXPECT_EQ(curl(args).out, c.expected) << args.front();
  }
  const auto head = curl({"-I", file});
  EXPECT_NE(head.out.find("Content-Length: 1000\r\n"), std::string::npos) << head.out;
  // -D - prints the headers while the body goes to /dev/null, so the output holds headers alone.
  const auto download = curl({"-D", "-", "-o", "/dev/null", file + "?download=1"});
  EXPECT_NE(download.out.find("Content-Disposition: attachment; filename*=UTF-8''data.bin"), std::string::npos);

  // Refused peers are closed without an answer: curl sees an empty reply.
  // (52: an empty reply; 56: a reset, when the request was already there.)
  for (const char* from : {"127.0.0.1", "192.168.77.5", "203.0.113.9", "169.254.7.7"}) {
    const int code = curl({"-o", "/dev/null", url}, from).exit_code;
    EXPECT_TRUE(code == 52 || code == 56) << from << ": " << code;
  }
}

TEST_F(WebShareHost, ProfileRestrictionsApplyToEveryRequest) {
  const auto profiles = [&](std::string active, std::vector<std::string> hidden) {
    // Saved through the same host that runs the share, so a later call changes the rules under a
    // live share. The document travels as text inside the call, hence dump().
    json::Value document = {{"activeProfileId", active},
                            {"profiles", {{{"id", "work"}, {"hiddenPaths", hidden}}, {{"id", "home"}}}}};
    const json::Value saved = call("save_settings", {{"key", "tx-profiles"}, {"content", document.dump()}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  };
  profiles("work", {(folder() / "docs").string()});
  const json::Value started = start({{"profileId", "work"}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string url = started["ok"]["url"];
  const auto code = [&](const std::string& target) {
    return curl({"-o", "/dev/null", "-w", "%{http_code}", url + target}).out;
  };
  // A hidden folder is missing from the listing, and asking for it or for a file inside it by
  // address is refused too.
  const auto listing = curl({url + "0/"});
  EXPECT_EQ(listing.out.find(">docs<"), std::string::npos);
  EXPECT_NE(listing.out.find(">data.bin<"), std::string::npos);
  EXPECT_EQ(code("0/docs/"), "403");
  EXPECT_EQ(code("0/docs/secret.txt"), "403");
  EXPECT_EQ(code("0/data.bin"), "200");
  // Hiding a path takes effect on the running share.
  profiles("work", {(folder() / "docs").string(), (folder() / "data.bin").string()});
  EXPECT_EQ(code("0/data.bin"), "403");
  // The probe still succeeds, because hiding paths leaves the share itself open as long as its
  // profile is active.
  EXPECT_EQ(code("?status=1"), "204");
  // Another active profile closes the whole share, the probe included.
  profiles("home", {});
  EXPECT_EQ(code("?status=1"), "403");
  EXPECT_EQ(code("0/"), "403");
  EXPECT_EQ(start({{"profileId", "work"}})["err"], "The active profile changed. Start sharing again.");
}

TEST_F(WebShareHost, ProtectedShareSignsInPerAddressAndIsNoMediaServer) {
  const json::Value started = start({{"password", "2468"}, {"mediaShare", true}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["protected"], true);
  // A media share was asked for, but with a password set it is reported as off, and its device
  // description below answers 404.
  EXPECT_EQ(started["ok"]["mediaShare"], false);
  EXPECT_EQ(call("quick_server_status")["ok"][0]["mediaShare"], false);
  const std::string url = started["ok"]["url"];
  const std::string id = started["ok"]["id"];
  // The URL is the origin, a slash, the id and a slash, so cutting the id's length plus 2 leaves
  // the origin without a trailing slash.
  const std::string origin = url.substr(0, url.size() - id.size() - 2);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", origin + "/_tx/" + id + "/device.xml"}).out, "404");

  const std::string jar = (dir_.path() / "cookies").string();
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", url + "0/data.bin"}).out, "401");
  const auto signed_in = curl({"-D", "-", "-o", "/dev/null", "-c", jar, "-d", "code=2468", url + "?unlock=1"});
  EXPECT_TRUE(signed_in.out.starts_with("HTTP/1.1 303 See Other\r\n")) << signed_in.out;
  // The path ties the cookie to this one share, and 28,800 seconds let it last eight hours.
  EXPECT_NE(signed_in.out.find("; Path=/" + id + "/; HttpOnly; SameSite=Strict; Max-Age=28800\r\n"),
            std::string::npos);
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-b", jar, url + "0/data.bin"}).out, "200");
  // The same cookie from another address of the subnet is not signed in.
  ASSERT_EQ(test::run_process("/usr/bin/nsenter",
                              {"--net=/proc/" + std::to_string(host_->host().pid()) + "/ns/net", "/usr/sbin/ip", "addr",
                               "add", "10.77.0.3/24", "dev", "lo"},
                              "")
                .exit_code,
            0);
  // This address is inside the share's subnet, so it gets an answer, but a 401: the sign-in
  // belongs to the address that made it.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-b", jar, url + "0/data.bin"}, "10.77.0.3").out, "401");
  // Five sign-ins a minute per address: the sixth is refused, right code or not.
  for (int i = 0; i < 4; ++i) curl({"-o", "/dev/null", "-d", "code=0000", url + "?unlock=1"});
  // The successful sign-in above counts as well: 1 + 4 wrong codes = 5, so this correct code is
  // the sixth within the minute.
  EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}", "-d", "code=2468", url + "?unlock=1"}).out, "429");
}

TEST_F(WebShareHost, ThirtyThirdConnectionTakesTheLongestIdlePlace) {
  const json::Value started = start({});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string url = started["ok"]["url"];
  const std::string port = url.substr(17, url.find('/', 17) - 17);
  // 32 connections held open, each answered once so the server surely holds
  // it, then a 33rd that sends a request: it is answered, and the held
  // connection that has idled longest is the one closed to make room.
  const std::string request = "b'GET / HTTP/1.1\\r\\nHost: 10.77.0.1:" + port + "\\r\\n\\r\\n'";
  const std::string connect =
      "socket.create_connection(('10.77.0.1'," + port + "),timeout=20,source_address=('10.77.0.2',0))";
  // The path "/" names no share, so the answer is a 404, and recv(12) reads exactly "HTTP/1.1
  // 404". The list keeps the sockets open; held[0] was answered first and so has idled longest.
  // The loop drains the rest of its answer and ends when recv returns nothing, which means the
  // server closed it.
  const std::string script =
      "import socket\n"
      "held=[]\n"
      "for i in range(32):\n"
      "  s=" + connect + "; s.sendall(" + request + "); s.recv(12); held.append(s)\n"
      "s=" + connect + "\n"
      "s.sendall(" + request + ")\n"
      "print('33rd:', s.recv(12).decode())\n"
      "while held[0].recv(65536): pass\n"
      "print('longest idle closed')\n";
  const auto result = test::run_process(
      "/usr/bin/nsenter", {"--net=/proc/" + std::to_string(host_->host().pid()) + "/ns/net", "/usr/bin/python3", "-c", script},
      "");
  EXPECT_EQ(result.out, "33rd: HTTP/1.1 404\nlongest idle closed\n") << result.err;
}

}  // namespace web_share_host_test
}  // namespace tx
