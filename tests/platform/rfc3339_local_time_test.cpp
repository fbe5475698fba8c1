// Local times as RFC 3339 text: the offset in effect at that instant, and
// the fewest of 3, 6 or 9 fraction digits that hold the value exactly.
#include <gtest/gtest.h>

#include <ctime>

#include "platform/local_time_text.h"
#include "test_support/environment_override.h"

namespace tx::platform {
namespace rfc3339_local_time_test {

TEST(Rfc3339LocalTime, OffsetsAndFractions) {
  // 2024-03-09 13:05:07 UTC.
  constexpr std::int64_t kInstant = 1'709'989'507;
  const struct {
    const char* zone;
    std::uint32_t nanoseconds;
    const char* text;
  } cases[] = {
      {"Europe/Paris", 0, "2024-03-09T14:05:07+01:00"},
      {"Europe/Paris", 250'000'000, "2024-03-09T14:05:07.250+01:00"},
      {"Europe/Paris", 1'000, "2024-03-09T14:05:07.000001+01:00"},
      {"Europe/Paris", 123'456'789, "2024-03-09T14:05:07.123456789+01:00"},
      {"Europe/Paris", 123'456'700, "2024-03-09T14:05:07.123456700+01:00"},
      {"UTC", 0, "2024-03-09T13:05:07+00:00"},
      {"America/St_Johns", 0, "2024-03-09T09:35:07-03:30"},
  };
  for (const auto& c : cases) {
    const test::EnvironmentOverride zone("TZ", c.zone);
    EXPECT_EQ(format_rfc3339_local(kInstant, c.nanoseconds), c.text) << c.zone;
  }
  const test::EnvironmentOverride zone("TZ", "Europe/Paris");
  // The offset of the instant itself, not of today: summer time in July.
  EXPECT_EQ(format_rfc3339_local(1'720'000'000, 0), "2024-07-03T11:46:40+02:00");
  ::tzset();
}

}  // namespace rfc3339_local_time_test
}  // namespace tx::platform
