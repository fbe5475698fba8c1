// The one RFC 3339 writer: fractions only when there are some, in the fewest
// digits, and no text for a millisecond time past the year 9999.
#include <gtest/gtest.h>

#include "records/rfc3339.h"

namespace tx::records {
namespace {

TEST(Rfc3339, WritesUtcWithTheFewestFractionDigits) {
  using namespace std::chrono;
  struct Case { std::int64_t millis; const char* text; };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'704'164'645'678, "2024-01-02T03:04:05.678+00:00"},
      {1'704'164'645'000, "2024-01-02T03:04:05+00:00"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999+00:00"},
      {253'402'300'800'000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_millis(c.millis), c.text) << c.millis;
  EXPECT_EQ(format_rfc3339(sys_time<nanoseconds>(nanoseconds(1'500'000))), "1970-01-01T00:00:00.001500+00:00");
  EXPECT_EQ(format_rfc3339(sys_time<nanoseconds>(nanoseconds(7))), "1970-01-01T00:00:00.000000007+00:00");
}

}  // namespace
}  // namespace tx::records
