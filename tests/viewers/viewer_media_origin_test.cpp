/*
 * Checks the local HTTP origin through which windows read media files. A secret is minted, then
 * kept for a window label; a request carries it as the first path segment, and the window it
 * belongs to decides, through the viewer registrations, which file may be read. Most tests call
 * the serving function directly, while one runs the asynchronous handler on a runtime. The rest
 * cover the short memory of recently served targets and the handing out of secrets when windows
 * are created.
 */
#include "viewers/viewer_media_origin.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>

#include <fmt/format.h>

#include "shell/headless_shell.h"
#include "test_support/temp_dir.h"
#include "test_support/wait_deadline.h"
#include "viewers/media_origin_handler.h"

namespace tx::viewers {
namespace media_origin_test {

constexpr std::string_view kAppOrigin = "tarvex://localhost";
// Requests are handed straight to the serving code, so nothing has to listen here. The same number
// is spelled out in the Host values and expected URLs below and must change with them.
constexpr std::uint16_t kPort = 40123;

// Escapes every byte, slashes included, so a whole path becomes one URL segment: "/a" turns into
// "%2F%61". The loop variable is unsigned because a byte above 0x7F held in a signed char would be
// formatted as a negative number.
std::string encoded(const std::string& path) {
  std::string url;
  for (const unsigned char c : path) url += fmt::format("%{:02X}", c);
  return url;
}

class MediaOrigin : public ::testing::Test {
 protected:
  // The port is set before any secret is asked for, since mint() gives nothing without one. In the
  // ten-byte clip each digit equals its offset, so a range's body shows which bytes were read.
  // Only that clip is registered for viewer-1; the other file merely exists.
  void SetUp() override {
    std::ofstream(shown_, std::ios::binary) << "0123456789";
    std::ofstream(beside_, std::ios::binary) << "other";
    media_.set_port(kPort);
    ASSERT_TRUE(register_viewer_resource(security_, "main", "viewer-1", shown_.string(), false));
    viewer_secret_ = keep_new("viewer-1");
    main_secret_ = keep_new("main");
  }
  // Minting alone ties a secret to no window; keep() does that, and until then window_of() does
  // not find it.
  std::string keep_new(std::string_view label) {
    auto minted = media_.mint();
    EXPECT_TRUE(minted);
    media_.keep(label, minted->secret);
    return minted->secret;
  }
  // Sends a valid Host unless told otherwise, so a refusal in a test comes from the one thing that
  // test changed.
  http::Response get(const std::string& target, std::string host = "127.0.0.1:40123",
                     http::HeaderList more = {}) {
    http::Request request{"GET", target, {{"Host", std::move(host)}}};
    for (auto& header : more) request.headers.push_back(std::move(header));
    return serve_media_origin_request(security_, media_, request, kAppOrigin);
  }
  // Keeps only the two headers that describe the body, in the order the response lists them, so
  // other headers may change freely. A bare refusal comes out as "403 " with nothing after the
  // space.
  static std::string summary(const http::Response& response) {
    std::string text = std::to_string(response.status);
    for (const auto& [name, value] : response.headers)
      if (name == "Content-Range" || name == "Content-Length") text += " " + name + "=" + value;
    return text + " " + response.body;
  }

  test::TempDir dir_;
  // Built from dir_, so both paths must stay declared after it: members are initialised in
  // declaration order.
  std::filesystem::path shown_ = dir_.path() / "clip.webm";
  std::filesystem::path beside_ = dir_.path() / "beside.webm";
  ViewerSecurity security_;
  ViewerMediaOrigin media_;
  std::string viewer_secret_;
  std::string main_secret_;
};

TEST_F(MediaOrigin, SecretsAreFreshAndMintedOnlyOnceListening) {
  // Never given a port, so it has neither a secret nor an origin to offer.
  ViewerMediaOrigin idle;
  EXPECT_FALSE(idle.mint());
  EXPECT_EQ(idle.origin(), "");
  EXPECT_EQ(media_.origin(), "http://127.0.0.1:40123");
  auto minted = media_.mint();
  ASSERT_TRUE(minted);
  EXPECT_EQ(minted->secret.size(), 64u);
  EXPECT_EQ(minted->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(minted->base, "http://127.0.0.1:40123/" + minted->secret + "/");
  EXPECT_NE(minted->secret, viewer_secret_);
  EXPECT_FALSE(media_.window_of(minted->secret));  // minted is not yet anyone's
  EXPECT_EQ(media_.window_of(viewer_secret_), "viewer-1");
  media_.drop("viewer-1");
  EXPECT_FALSE(media_.window_of(viewer_secret_));
}

TEST_F(MediaOrigin, AnswersAsTheSecretsWindowAndRefusesEverythingElseBare) {
  const std::string viewer = "/" + viewer_secret_ + "/";
  EXPECT_EQ(summary(get(viewer + encoded(shown_.string()))), "200 Content-Length=10 0123456789");
  // The query is not part of the file path, and the range includes both ends: 2-4 is three bytes,
  // "234".
  EXPECT_EQ(summary(get(viewer + encoded(shown_.string()) + "?t=1", "127.0.0.1:40123", {{"Range", "bytes=2-4"}})),
            "206 Content-Range=bytes 2-4/10 Content-Length=3 234");
  // The viewer's rule: the file beside its own is not its to read.
  EXPECT_EQ(get(viewer + encoded(beside_.string())).status, 403);
  // "main" reads any existing file through its own secret.
  EXPECT_EQ(summary(get("/" + main_secret_ + "/" + encoded(beside_.string()))), "200 Content-Length=5 other");

  // Changing only the last of the 64 characters keeps length and alphabet valid, so the refusal
  // must come from the secret being unknown, not from its shape.
  std::string flipped = viewer_secret_;
  flipped[63] = flipped[63] == '0' ? '1' : '0';
  const std::string path = encoded(shown_.string());
  const std::string refused_targets[] = {
      "/" + path,                                  // no secret
      "/" + flipped + "/" + path,                  // an unknown secret
      "/" + viewer_secret_.substr(1) + "/" + path,  // a short one
      "/" + viewer_secret_,                        // no path part
      viewer_secret_ + "/" + path,                 // not origin-form
  };
  for (const std::string& target : refused_targets) {
    const http::Response response = get(target);
    EXPECT_EQ(response.status, 403) << target;
    // Each refused target gets the same empty 403, so the answer does not tell which part was
    // wrong.
    EXPECT_TRUE(response.headers.empty() && response.body.empty()) << target;
  }
  // Secret and path are valid here, so the Host alone decides: it must be the numeric address with
  // the right port.
  for (const char* host : {"localhost:40123", "127.0.0.1", "127.0.0.1:40124", "evil.example"})
    EXPECT_EQ(get(viewer + path, host).status, 403) << host;
  // Built by hand because get() always adds a Host.
  http::Request hostless{"GET", viewer + path, {}};
  EXPECT_EQ(serve_media_origin_request(security_, media_, hostless, kAppOrigin).status, 403);

  // Once the window is gone its secret opens nothing.
  media_.drop("viewer-1");
  EXPECT_EQ(get(viewer + path).status, 403);
}

// A range asked again soon may be answered on the connection's own thread:
// it is still checked and opened afresh each time, never served from what an
// earlier answer found.
TEST_F(MediaOrigin, ARangeAskedAgainIsCheckedAndReadAfreshEachTime) {
  core::Runtime runtime(2, 2);
  // The handler asks for the registrations through a callback and is given media_ from the
  // fixture, so the runtime is shut down before the test ends and the fixture goes away.
  http::Handler handler = media_origin_handler(
      runtime, [this]() -> ViewerSecurity& { return security_; }, media_, std::string(kAppOrigin));
  const std::string target = "/" + viewer_secret_ + "/" + encoded(shown_.string());
  const auto ask = [&](std::string_view what) {
    http::Request request{"GET", target, {{"Host", "127.0.0.1:40123"}, {"Range", "bytes=2-4"}}};
    // The coroutine runs on the runtime's threads while the test waits on the future, with a
    // deadline so that a stuck handler fails the test instead of hanging it.
    auto answer = boost::asio::co_spawn(runtime.io(), handler(std::move(request)), boost::asio::use_future);
    return summary(test::get_within(answer, what));
  };
  // The first answer can make the target recent, so the later turns may take the quick path and
  // must give the same result.
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(ask("a repeated range"), "206 Content-Range=bytes 2-4/10 Content-Length=3 234");

  // Replaced under the same name: the new file's bytes.
  const auto replacement = dir_.path() / "replacement";
  std::ofstream(replacement, std::ios::binary) << "abcdefgh";
  // Renaming swaps in a complete, different file under the old path. It has eight bytes, so the
  // same range now gives "cde" of 8; the old size or digits would betray a reused file.
  std::filesystem::rename(replacement, shown_);
  EXPECT_EQ(ask("the replaced file's range"), "206 Content-Range=bytes 2-4/8 Content-Length=3 cde");

  // Registration gone: refused at once, then gone with it the window's secret.
  remove_viewer_resources(security_, "viewer-1");
  // The secret is still kept at this point, so the refusal comes from the missing registration;
  // registering again makes the same URL work.
  EXPECT_EQ(ask("the unregistered window's range"), "403 ");
  ASSERT_TRUE(register_viewer_resource(security_, "main", "viewer-1", shown_.string(), false));
  EXPECT_EQ(ask("the registered again window's range"), "206 Content-Range=bytes 2-4/8 Content-Length=3 cde");
  media_.drop("viewer-1");
  EXPECT_EQ(ask("the dropped secret's range"), "403 ");
  runtime.shutdown();
}

TEST(RecentMediaTargets, AServedTargetIsRecentForAWhileAndOnlyAFewAreKept) {
  using Clock = RecentMediaTargets::Clock;
  RecentMediaTargets recent;
  // Times are passed in, so the test can step to exact moments without sleeping.
  const Clock::time_point start{};
  recent.note("/a", start);
  // The end of the period is exclusive: one millisecond before kRecent still counts, kRecent
  // itself does not.
  EXPECT_TRUE(recent.recent("/a", start + RecentMediaTargets::kRecent - std::chrono::milliseconds(1)));
  EXPECT_FALSE(recent.recent("/a", start + RecentMediaTargets::kRecent));
  EXPECT_FALSE(recent.recent("/b", start));
  recent.forget("/a");
  EXPECT_FALSE(recent.recent("/a", start));

  // Full: the target served longest ago makes room; noting again refreshes.
  for (std::size_t i = 0; i < RecentMediaTargets::kKept; ++i)
    recent.note("/" + std::to_string(i), start + std::chrono::milliseconds(i));
  // Refreshing "/0" makes "/1" the oldest, so "/new" pushes out "/1" and not the first one added.
  // The numbers need kKept to be above 2 and small enough for the loop's times to stay below 100
  // ms, and kRecent to be longer than 100 ms.
  recent.note("/0", start + std::chrono::milliseconds(100));
  recent.note("/new", start + std::chrono::milliseconds(101));
  const auto now = start + std::chrono::milliseconds(102);
  EXPECT_TRUE(recent.recent("/0", now));
  EXPECT_FALSE(recent.recent("/1", now));
  EXPECT_TRUE(recent.recent("/2", now));
  EXPECT_TRUE(recent.recent("/new", now));
}

TEST_F(MediaOrigin, ACreatedWindowGetsAFreshSecretAndATakenLabelKeepsItsOwn) {
  shell::HeadlessShell shell;
  // Opened directly on the shell, so the label is taken before the creation under test runs.
  shell.open_window("viewer-1");
  EXPECT_FALSE(create_window_with_media_base(shell, &media_, shell::WindowSpec{.label = "viewer-1"}));
  EXPECT_EQ(media_.window_of(viewer_secret_), "viewer-1");  // the refused window took nothing

  // A secret left under a label with no open window: creation must replace it, so that an old URL
  // does not open the new window's files.
  const std::string stale = keep_new("viewer-2");
  ASSERT_TRUE(create_window_with_media_base(shell, &media_, shell::WindowSpec{.label = "viewer-2"}));
  EXPECT_TRUE(shell.has_window("viewer-2"));
  EXPECT_FALSE(media_.window_of(stale));  // replaced by the new window's own

  const std::string kept = keep_new("viewer-3");
  ASSERT_TRUE(create_window_with_media_base(shell, nullptr, shell::WindowSpec{.label = "viewer-3"}));
  EXPECT_EQ(media_.window_of(kept), "viewer-3");  // no origin given: no secret touched
}

}  // namespace media_origin_test
}  // namespace tx::viewers
