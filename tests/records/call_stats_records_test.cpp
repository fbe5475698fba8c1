// Timing counters of the delete-preparation diagnostics as JSON values.
#include "records/call_stats_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "json/test_support.h"

namespace tx::records {
namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

TEST(CallStatsRecords, WrittenWithSortedKeys) {
  // maxMs is printed before totalMs although total_ms is set first, because the keys of a JSON
  // value come out in text order.
  EXPECT_EQ(call_stats_to_json_value({.calls = 3, .total_ms = 42, .max_ms = 30}).dump(),
            R"({"calls":3,"maxMs":30,"totalMs":42})");
  EXPECT_EQ(
      call_stats_to_json_value({.calls = kMax64, .total_ms = kMax64, .max_ms = kMax64}).dump(),
      R"({"calls":18446744073709551615,"maxMs":18446744073709551615,)"
      R"("totalMs":18446744073709551615})");
}

TEST(CallStatsRecords, MillisecondsBeyond64BitsFail) {
  // The conversion to WideMillis has to come before the addition: in std::uint64_t the sum would
  // wrap to 0, which is in range, and no error would arise.
  const WideMillis beyond = WideMillis{kMax64} + 1;
  EXPECT_EQ(json::testing::error_of([&] { call_stats_to_json_value({.total_ms = beyond}); }),
            "number out of range");
  // With both fields too large the text stays the same, and the next check puts max_ms alone out
  // of range.
  EXPECT_EQ(json::testing::error_of(
                [&] { call_stats_to_json_value({.total_ms = beyond, .max_ms = beyond}); }),
            "number out of range");
  EXPECT_EQ(json::testing::error_of([&] { call_stats_to_json_value({.max_ms = beyond}); }),
            "number out of range");
}

}  // namespace
}  // namespace tx::records
