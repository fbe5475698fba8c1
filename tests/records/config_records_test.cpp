// The vault status, the configuration recovery issues and the monitor work
// areas, as their commands answer them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_recovery_records.h"
#include "config/vault_records.h"
#include "json/json.h"
#include "records/monitor_records.h"

namespace tx::config {
namespace {

// What a reply of appended records reads as: the JSON array of them.
template <class T, void (*Append)(std::string&, const T&)>
std::string array_reply(const std::vector<T>& items) {
  // The opening bracket alone gives the text a size of 1, which the separator test in the loop
  // relies on.
  std::string out = "[";
  for (const T& item : items) {
    // A size above 1 means an element was already appended, so the comma goes between elements and
    // not before the first. With two items the text grows as "[", "[A", "[A,B" and is closed on
    // return.
    if (out.size() > 1) out += ',';
    Append(out, item);
  }
  return out + "]";
}

TEST(ConfigRecords, VaultStatus) {
  struct Case {
    const char* what;
    VaultStatus status;
    std::string_view expected;
  };
  // The last count is 2^64 - 1. Passing it through a double would round it to
  // 18446744073709551616, so the exact digits show that it is written as an integer.
  const Case cases[] = {
      {"no vault file", {}, R"({"isConfigured":false,"isUnlocked":false,"secretCount":0})"},
      {"locked vault",
       {.is_configured = true},
       R"({"isConfigured":true,"isUnlocked":false,"secretCount":0})"},
      {"unlocked vault",
       {.is_configured = true, .is_unlocked = true, .secret_count = 18446744073709551615ULL},
       R"({"isConfigured":true,"isUnlocked":true,"secretCount":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serialize_vault_status(c.status), c.expected);
  }
}

TEST(ConfigRecords, RecoveryIssuesFormAnArray) {
  // The serializer is a template argument, so one whose signature differs from what array_reply
  // expects fails to compile.
  constexpr auto reply = array_reply<ConfigRecoveryIssue, serialize_config_recovery_issue>;
  EXPECT_EQ(reply({}), "[]");
  // The key in the C++ input ends in a real line feed, while the raw string expects a backslash
  // followed by n. The serializer therefore has to escape control characters.
  EXPECT_EQ(
      reply({{.key = "tx-settings", .recovered = true}, {.key = "bookmarks\n", .temporary = true}}),
      R"([{"key":"tx-settings","recovered":true,"temporary":false},)"
      R"({"key":"bookmarks\n","recovered":false,"temporary":true}])");
}

TEST(ConfigRecords, MonitorWorkAreasHaveEveryKey) {
  using records::MonitorWorkArea;
  constexpr auto reply = array_reply<MonitorWorkArea, records::serialize_monitor_work_area>;
  // A monitor left of the primary one starts at a negative x: -1920 + 1920 = 0, where the primary
  // begins. The lowest 32-bit value is written as a subtraction because the literal 2147483648
  // does not fit a 32-bit int.
  const MonitorWorkArea left_of_primary{.id = "DP-1",
                                        .x = -1920,
                                        .y = 0,
                                        .width = 1920,
                                        .height = 1040,
                                        .monitor_x = -1920,
                                        .monitor_y = -2147483647 - 1,
                                        .monitor_width = 1920,
                                        .monitor_height = 2147483647};
  // The positions are left unset here and must still be written, as 0. Width and height differ
  // from the monitor's own (1400 against 1440), so mixing up the two pairs of keys would show.
  const MonitorWorkArea primary{.id = "eDP-1",
                                .width = 2560,
                                .height = 1400,
                                .monitor_width = 2560,
                                .monitor_height = 1440,
                                .primary = true};
  EXPECT_EQ(
      reply({left_of_primary, primary}),
      R"([{"id":"DP-1","x":-1920,"y":0,"width":1920,"height":1040,"monitorX":-1920,)"
      R"("monitorY":-2147483648,"monitorWidth":1920,"monitorHeight":2147483647,"primary":false},)"
      R"({"id":"eDP-1","x":0,"y":0,"width":2560,"height":1400,"monitorX":0,"monitorY":0,)"
      R"("monitorWidth":2560,"monitorHeight":1440,"primary":true}])");
}

}  // namespace
}  // namespace tx::config
