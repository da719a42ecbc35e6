#pragma once

#include <cstdint>
#include <string>

namespace vandrel::time {

// Seconds and nanoseconds since the Unix epoch, from CLOCK_REALTIME.
struct WallTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

WallTime now_wall_time();

// RFC 3339 in UTC: "2026-12-14T15:03:07Z", "2026-12-14T15:03:07.5Z" (nine nanosecond digits,
// trailing zeros removed, only when not zero); "" for years outside 0 to 9999 (and for
// nanoseconds of a whole second or more).
std::string format_rfc3339_utc(WallTime time);

}  // namespace vandrel::time
