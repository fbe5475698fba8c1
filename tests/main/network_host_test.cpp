// The network neighbourhood's root through the headless host: answered from
// the local print queues alone, at once, as a list.
#include <gtest/gtest.h>

#include "host_calls.h"

namespace tx {
namespace {

using test::host_call;

TEST(NetworkThroughTheHost, TheRootIsAListOfTheLocalPrinters) {
  const auto replies = test::run_host_calls({
      host_call(1, "enumerate_network", {{"path", ""}}, "main"),
      host_call(2, "enumerate_network", {{"path", "NETWORK://"}, {"forceRefresh", nullptr}}, "main"),
      host_call(3, "enumerate_network", json::Value::object(), "main"),
  });
  ASSERT_EQ(replies.size(), 3u);
  for (const int id : {1, 2}) {
    const json::Value& listing = replies.at(id).at("ok");
    ASSERT_TRUE(listing.is_array()) << listing.dump();
    // No print system here: nothing. Where there are queues, only printers.
    for (const auto& entry : listing) EXPECT_EQ(entry["resource_type"], "printer") << entry.dump();
  }
  EXPECT_TRUE(replies.at(3).contains("err"));
}

}  // namespace
}  // namespace tx
