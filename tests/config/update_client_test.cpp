/*
 * Tests the update check and the package download against a local HTTPS server that can delay,
 * stall, cut or misreport a response. A test registers a route, gets back a release signed with a
 * throwaway key, and downloads it with settings that trust that key and the server's certificate.
 * Each progress callback is recorded, so a test can compare what was reported with what was
 * returned. The settings are shared by the whole fixture, and tests change a field before the call
 * that should see it.
 */
#include "config/update_client.h"

#include <gtest/gtest.h>

#include "loopback_https_server.h"
#include "test_support/temp_dir.h"
#include "update_signing.h"

namespace tx::config {
namespace {

using namespace std::chrono_literals;
using test::LoopbackHttpsServer;
using test::Route;

struct Chunk {
  std::size_t length;
  // Empty when the response came without a length.
  std::optional<std::uint64_t> announced;
};

class UpdateClientTest : public ::testing::Test {
 protected:
  // folder_ is declared before server_, whose constructor takes its path, so that order of members
  // must stay. The short stall window keeps the stall tests quick.
  UpdateClientTest() : server_(folder_.path()) {
    settings_.pubkey = key_.public_key_base64();
    settings_.ca_file = server_.certificate();
    settings_.stall_window = 1s;
    settings_.connect_timeout = 5s;
  }

  UpdateRelease serve(const std::string& path, Route route) {
    UpdateRelease release;
    release.version = "1.0.0";
    release.url = server_.url(path);
    // The body has to be signed before the route is moved into the server on the next line, or the
    // signature could cover an emptied string.
    release.signature = key_.signature_base64(test::bytes_of(route.body));
    server_.route(path, std::move(route));
    return release;
  }

  // Progress is appended to chunks_ and never cleared here. A test that downloads more than once
  // has to clear it to look at one transfer alone.
  Result<std::vector<std::uint8_t>> download(const UpdateRelease& release) {
    return download_update(release, settings_, [this](std::size_t length, auto announced) {
      chunks_.push_back({length, announced});
    });
  }

  std::size_t received() const {
    std::size_t total = 0;
    for (const auto& chunk : chunks_) total += chunk.length;
    return total;
  }

  test::TempDir folder_;
  test::TestSigningKey key_;
  LoopbackHttpsServer server_;
  UpdaterSettings settings_;
  std::vector<Chunk> chunks_;
};

std::string package_of(std::size_t size) {
  std::string body(size, '\0');
  // The cast keeps the low byte, giving 3, 10, 17 and so on, a pattern that repeats after 256
  // bytes. It includes zero bytes, the first at index 219, so code that treats the body as a C
  // string would cut it short.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + 3);
  return body;
}

TEST_F(UpdateClientTest, DownloadsAChunkedPackageAndReportsEveryChunk) {
  const auto body = package_of(200'000);
  for (const bool announce : {true, false}) {
    chunks_.clear();
    const auto path = announce ? "/with-length" : "/without-length";
    const auto release = serve(
        path,
        {.body = body, .announce_length = announce, .chunk_size = 16'384, .chunk_delay = 5ms});
    const auto package = download(release);
    ASSERT_TRUE(package) << package.error().text();
    EXPECT_EQ(std::string(package->begin(), package->end()), body);
    // The server sends 13 pieces for 200,000 bytes, but the network may split or join them. The
    // test therefore asks only for more than one callback and an exact total.
    EXPECT_GT(chunks_.size(), 1u);
    EXPECT_EQ(received(), body.size());
    EXPECT_EQ(chunks_.front().announced,
              announce ? std::optional<std::uint64_t>(body.size()) : std::nullopt);
  }
}

TEST_F(UpdateClientTest, SlowButSteadyTransferNeverStalls) {
  // Six chunks 500 ms apart: longer in total than the stall window.
  settings_.stall_window = 2s;
  const auto release =
      serve("/slow", {.body = package_of(6'000), .chunk_size = 1'000, .chunk_delay = 500ms});
  const auto package = download(release);
  ASSERT_TRUE(package) << package.error().text();
  EXPECT_EQ(package->size(), 6'000u);
}

TEST_F(UpdateClientTest, StallsWhenNothingArrives) {
  // Covers a body that never starts and one that stops after its first chunk.
  for (const std::size_t stall_after : {std::size_t{0}, std::size_t{4'096}}) {
    const auto path = "/stall-" + std::to_string(stall_after);
    const auto release =
        serve(path, {.body = package_of(100'000), .chunk_size = 4'096, .stall_after = stall_after});
    const auto started = std::chrono::steady_clock::now();
    const auto package = download(release);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().kind(), ErrorKind::Cancelled) << package.error().text();
    // The bound is generous against the 1 s window, so a slow machine doesn't fail the test, yet a
    // download that hangs still does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  }
  server_.release_stalls();
}

TEST_F(UpdateClientTest, RefusesAPackageAboveTheSizeLimit) {
  settings_.max_package_bytes = 50'000;
  // An announced length already gives the size away. Without one, the client has to count what
  // arrives: six chunks of 8,192 make 49,152 bytes, and the seventh would pass 50,000.
  for (const bool announce : {true, false}) {
    const auto path = announce ? "/big-announced" : "/big-unannounced";
    const auto release = serve(
        path, {.body = package_of(120'000), .announce_length = announce, .chunk_size = 8'192});
    const auto package = download(release);
    ASSERT_FALSE(package) << path;
    EXPECT_EQ(package.error().kind(), ErrorKind::TooLarge);
    EXPECT_EQ(package.error().text(),
              "The update package is larger than the limit of 50000 bytes.");
    // chunks_ isn't cleared between the rounds, so the second check limits the sum of both.
    EXPECT_LE(received(), 50'000u);
  }
}

TEST_F(UpdateClientTest, ClassifiesFailures) {
  auto cut = serve("/cut", {.body = package_of(50'000), .chunk_size = 4'096, .cut_after = 8'192});
  auto missing = serve("/missing", {.status = 404, .body = "gone"});
  auto tampered = serve("/tampered", {.body = "evil"});
  // Replaces the matching signature from serve with one for other bytes. Both texts are four bytes
  // long, so only the signature check can tell them apart.
  tampered.signature = key_.signature_base64(test::bytes_of("good"));

  const auto interrupted = download(cut);
  ASSERT_FALSE(interrupted);
  // A connection that breaks off is Io, whereas one that falls silent is Cancelled, as the stall
  // test expects.
  EXPECT_EQ(interrupted.error().kind(), ErrorKind::Io) << interrupted.error().text();

  const auto not_found = download(missing);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind(), ErrorKind::Other);
  EXPECT_EQ(not_found.error().text(), "The update server answered with HTTP status 404.");

  const auto refused = download(tampered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The update package signature is invalid.");
}

// Verification stays on: without the test's certificate the server is refused,
// and plain HTTP is never used.
TEST_F(UpdateClientTest, RequiresVerifiedHttps) {
  const auto release = serve("/package", {.body = "x"});
  settings_.ca_file = folder_.path() / "no-such-ca.pem";
  const auto untrusted = download(release);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::Other);

  settings_.ca_file = server_.certificate();
  UpdateRelease plain = release;
  // Swaps the five letters "https" for "http" and keeps host, port and path. The certificate
  // setting is correct again by now, so the scheme is the only thing left to object to.
  plain.url.replace(0, 5, "http");
  const auto insecure = download(plain);
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().kind(), ErrorKind::Other);
}

TEST_F(UpdateClientTest, ChecksTheFilledInEndpoint) {
  const auto package = test::bytes_of("new build");
  // The check reads only this manifest. No route is registered for /pkg, so an attempt to fetch
  // the package would find nothing there.
  const std::string manifest = R"({"version":"1.2.0","url":")" + server_.url("/pkg") +
                               R"(","signature":")" + key_.signature_base64(package) +
                               R"(","notes":"Fixes"})";
  const auto arch = update_architecture();
  server_.route("/api/linux/" + arch + "/0.9.60", {.body = manifest});
  // Offers the same version as the one in the path, so there is nothing newer to install. The 204
  // route below says the same without sending a manifest.
  server_.route("/api/old/" + arch + "/0.9.60", {.body = R"({"version":"0.9.60","url":"u",)"
                                                         R"("signature":"s"})"});
  server_.route("/api/none/" + arch + "/0.9.60", {.status = 204, .body = ""});

  // The routes above exist only under the filled-in names, so the check succeeds only if all three
  // placeholders are replaced, with "linux" as the target and 0.9.60 as the current version.
  settings_.endpoints = {server_.url("/api/{{target}}/{{arch}}/{{current_version}}")};
  const auto found = check_for_update(settings_);
  ASSERT_TRUE(found) << found.error().text();
  // The outer result says whether the check worked, the inner optional whether there is an update.
  // Having no update is a success with an empty optional, as the loop below expects.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.2.0");
  EXPECT_EQ((*found)->notes, "Fixes");

  for (const char* folder : {"old", "none"}) {
    settings_.endpoints = {server_.url(std::string("/api/") + folder + "/{{arch}}/0.9.60")};
    const auto none = check_for_update(settings_);
    ASSERT_TRUE(none) << folder << ": " << none.error().text();
    EXPECT_FALSE(none->has_value()) << folder;
  }
}

}  // namespace
}  // namespace tx::config
