/*
 * Reads the realtime clock into a WallTime and writes such a time as an RFC 3339 UTC timestamp.
 * The formatter splits the seconds into a day count and a second of the day with floor division.
 * civil_from_days turns the day count into a year, month and day. Each field is then written as
 * fixed-width decimal digits into a stack buffer.
 */
#include "base/time/time.h"

#include <time.h>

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

// Rounds toward negative infinity, where / rounds toward zero: floor_div(-1, 86400) is -1, not 0,
// so the second of the day one second before the epoch comes out as 86399.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian date of a day count since 1970-01-01, valid for negative counts too
// (eras of 400 years starting on March 1st).
CivilDate civil_from_days(int64_t days) {
  // Traced for 1970-01-01 (days 0): days becomes 719468, era 4, day_of_era 135080, year_of_era
  // 369, day_of_year 306 and shifted_month 10, giving day 1, month 1 and year 369 + 1600 + 1 =
  // 1970.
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

  // Every log record is stamped here: digits are written directly rather than through printf.
  char text[40];
  size_t length = 0;
  const auto put = [&](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      text[length + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    length += static_cast<size_t>(width);
  };
  put(static_cast<unsigned>(date.year), 4);
  text[length++] = '-';
  put(date.month, 2);
  text[length++] = '-';
  put(date.day, 2);
  text[length++] = 'T';
  put(second_of_day / 3600, 2);
  text[length++] = ':';
  put(second_of_day / 60 % 60, 2);
  text[length++] = ':';
  put(second_of_day % 60, 2);
  if (time.nanoseconds != 0) {
    text[length++] = '.';
    // A non-zero value keeps at least one non-zero digit, so the trimming loop below stops before
    // the dot: 500000000 is written as ".5".
    put(time.nanoseconds, 9);
    while (text[length - 1] == '0') --length;
  }
  text[length++] = 'Z';
  return std::string(text, length);
}

}  // namespace vandrel::time
