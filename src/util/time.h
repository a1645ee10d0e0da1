// Clock and local-time helpers; the zone is the host's (TZ, else /etc/localtime, else UTC).
//
// ToLocal()          — breaks seconds since 1970 (UTC) down in the local zone.
// formatLogTime()    — 2026-12-14T09:29:21.123+01:00 (Z when the offset is zero).
// formatClassicTime()— 2026/12/14 09:29:21, the prefix of messages before the log is open.
// MonthAbbrev()      — "Jan" to "Dec" for 1 to 12.
// WeekdayAbbrev()    — "Sun" to "Sat" for 0 to 6.
// NowSeconds()       — the system clock in whole seconds since 1970, as report times count.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

struct LocalTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;         // 0 Sunday .. 6 Saturday (1970-01-01 was a Thursday)
  long offsetSeconds = 0;  // east of UTC
  std::string zone;        // abbreviation as the zone data names it ("CET", "UTC", "+03")
};

LocalTime ToLocal(std::int64_t unixSeconds);
std::string formatLogTime(std::chrono::system_clock::time_point t);
std::string formatClassicTime(std::chrono::system_clock::time_point t);
std::string_view MonthAbbrev(int month);
std::string_view WeekdayAbbrev(int weekday);
std::uint64_t NowSeconds();

}  // namespace util
