// A test inside the private network: the application with the plugin
// network state built on a scripted name lookup, the per-run test CA and
// shortened timings; the catalog's HTTPS server on 11.0.0.1:443 under the
// catalog's own host name; the data home in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "plugins/net/private_network.h"
#include "plugins/net/scripted_http_server.h"
#include "plugins/plugin_network_state.h"
#include "test_support/app_fixture.h"
#include "test_support/environment_override.h"
#include "test_support/temp_dir.h"

namespace tx::test_net {

inline plugins::PluginNetTimings short_timings() {
  using std::chrono::milliseconds;
  plugins::PluginNetTimings timings;
  timings.catalog_lookup = milliseconds(1'500);
  timings.catalog_image = milliseconds(1'500);
  timings.fetch_deadline = milliseconds(1'500);
  timings.catalog_request = milliseconds(5'000);
  timings.catalog_download = milliseconds(4'000);
  timings.transfer_expiry = milliseconds(60'000);
  return timings;
}

// Host names and what the scripted lookup answers for them.
class ScriptedLookup {
 public:
  void answer(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    answers_[host] = std::move(addresses);
  }
  Result<std::vector<plugins::IpAddress>> operator()(std::string_view host) const {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(std::string(host));
    if (found == answers_.end()) return fail_text(ErrorKind::NotFound, "unknown test host");
    std::vector<plugins::IpAddress> addresses;
    for (const auto& text : found->second) addresses.push_back(boost::asio::ip::make_address(text));
    return addresses;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> answers_;
};

inline const TestCertificates& test_certificates() {
  static const TestCertificates certificates =
      TestCertificates::make({"tarvex.app", "fetch.test", "v6.test"}, {});
  return certificates;
}

class NetnsTest : public ::testing::Test {
 protected:
  explicit NetnsTest(plugins::PluginNetTimings timings = short_timings())
      : data_home_("XDG_DATA_HOME", temp_.path().string()),
        catalog_(&test_certificates(), kPublicV4, 443) {
    lookup_->answer("tarvex.app", {kPublicV4});
    const auto lookup = lookup_;
    fixture_.app().states().manage<plugins::PluginNetwork>(
        [lookup](std::string_view host) { return (*lookup)(host); }, test_certificates().ca_pem, timings);
  }

  void SetUp() override { ASSERT_EQ(private_network_failure(), ""); }

  std::string run(std::string command, json::Value args = json::Value::object(), std::string window = "main") {
    return fixture_.run(std::move(command), std::move(args), std::move(window));
  }

  test::TempDir temp_;
  test::EnvironmentOverride data_home_;
  std::shared_ptr<ScriptedLookup> lookup_ = std::make_shared<ScriptedLookup>();
  ScriptedHttpServer catalog_;
  test::AppFixture fixture_;
};

}  // namespace tx::test_net
