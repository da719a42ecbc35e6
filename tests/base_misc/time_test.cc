/*
 * Checks the UTC RFC 3339 formatter in three ways: against a hand-written table of edge cases,
 * against gmtime_r and strftime across many days, and through a wall-clock reading that must fall
 * between two CLOCK_REALTIME samples.
 */
#include "base/time/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace vandrel::time {
namespace {

TEST(FormatRfc3339Utc, WritesTheTable) {
  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    std::string expected;
  };
  // Trailing zeros of the fraction are cut, so 500000000 ns gives ".5" and 10 ns gives
  // ".00000001", and a whole second has no dot. Negative seconds floor to the earlier day. Years
  // 0000 through 9999 format, while anything outside them, or a nanosecond count of one billion,
  // gives the empty string.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1797260587, 0, "2026-12-14T15:03:07Z"},
      {1797260587, 500000000, "2026-12-14T15:03:07.5Z"},
      {1797260587, 123456700, "2026-12-14T15:03:07.1234567Z"},
      {1797260587, 1, "2026-12-14T15:03:07.000000001Z"},
      {1797260587, 999999999, "2026-12-14T15:03:07.999999999Z"},
      {1797260587, 10, "2026-12-14T15:03:07.00000001Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
      {1709251199, 0, "2024-02-29T23:59:59Z"},
      {1709251200, 0, "2024-03-01T00:00:00Z"},
      {-4107542400, 0, "1839-11-03T00:00:00Z"},
      {4107542399, 0, "2100-02-28T23:59:59Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {-1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      {-86400, 0, "1969-12-31T00:00:00Z"},
      {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
      {-62167219200, 0, "0000-01-01T00:00:00Z"},
      {-62162121600, 0, "0000-02-29T00:00:00Z"},
      {-62167219201, 999999999, ""},
      {253402300800, 0, ""},
      {INT64_MIN, 0, ""},
      {INT64_MAX, 0, ""},
      {0, 1000000000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "." + std::to_string(c.nanoseconds));
    EXPECT_EQ(format_rfc3339_utc({c.seconds, c.nanoseconds}), c.expected);
  }
}

// Every day of four centuries against the C library, which is exact inside its own range.
TEST(FormatRfc3339Utc, AgreesWithTheCLibraryOnEveryDay) {
  // 146097 days make one 400-year Gregorian cycle, so the loop covers one full cycle on each side
  // of the epoch. The added 3723 seconds (1 h 2 min 3 s) make every time field non-zero.
  for (int64_t day = -146097; day < 146097; ++day) {
    const int64_t seconds = day * 86400 + 3723;
    const time_t t = static_cast<time_t>(seconds);
    tm parts{};
    ASSERT_NE(gmtime_r(&t, &parts), nullptr);
    char expected[32];
    strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &parts);
    ASSERT_EQ(format_rfc3339_utc({seconds, 0}), expected) << "day " << day;
  }
}

TEST(NowWallTime, ReadsTheRealtimeClock) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const WallTime now = now_wall_time();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now.seconds, before.tv_sec);
  EXPECT_LE(now.seconds, after.tv_sec);
  EXPECT_LT(now.nanoseconds, 1000000000u);
  EXPECT_NE(format_rfc3339_utc(now), "");
}

}  // namespace
}  // namespace vandrel::time
