#include "base/time/time.h"

#include <time.h>

#include <cstdio>

namespace vandrel::time {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr int64_t kFirstWritableSecond = -62167219200;
constexpr int64_t kLastWritableSecond = 253402300799;

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian date of a day count since 1970-01-01, valid for negative counts too
// (eras of 400 years starting on March 1st).
CivilDate civil_from_days(int64_t days) {
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const int64_t year = static_cast<int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

WallTime now_wall_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<int64_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec)};
}

std::string format_rfc3339_utc(WallTime time) {
  if (time.seconds < kFirstWritableSecond || time.seconds > kLastWritableSecond) return "";
  if (time.nanoseconds >= 1'000'000'000) return "";
  const int64_t days = floor_div(time.seconds, kSecondsPerDay);
  const auto second_of_day = static_cast<unsigned>(time.seconds - days * kSecondsPerDay);
  const CivilDate date = civil_from_days(days);

  char text[40];
  int length = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u",
                             static_cast<unsigned>(date.year), date.month, date.day,
                             second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (time.nanoseconds != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(time.nanoseconds));
    int digits = 9;
    while (fraction[digits - 1] == '0') --digits;
    text[length++] = '.';
    for (int i = 0; i < digits; ++i) text[length++] = fraction[i];
  }
  text[length++] = 'Z';
  return std::string(text, static_cast<size_t>(length));
}

}  // namespace vandrel::time
