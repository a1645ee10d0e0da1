/*
 * Turns clock readings into local calendar fields and text. Both formatters floor the time point
 * to whole seconds and pass it through ToLocal(), so they share its zone and its epoch fallback.
 * The abbreviation lookups work on plain numbers and need no clock.
 */
#include "util/time.h"

#include <fmt/format.h>
#include <time.h>

namespace util {

LocalTime ToLocal(std::int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  LocalTime out;
  if (localtime_r(&t, &tm) == nullptr) {
    // Out of the C library's range: fall back to the epoch rather than garbage.
    return out;
  }
  out.year = tm.tm_year + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.weekday = tm.tm_wday;
  out.offsetSeconds = tm.tm_gmtoff;
  // Copied into a string, as tm_zone points to storage the C library owns.
  out.zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps millis within 0 to 999 before 1970 too: -1 ms gives second -1 and
  // 999.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  const LocalTime lt = ToLocal(secs.count());
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", lt.year, lt.month, lt.day, lt.hour,
                                lt.minute, lt.second, millis);
  if (lt.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the digits, or -1800 would lose it in its zero hours: it
    // gives -00:30, and 20700 gives +05:45.
    const long off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", lt.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string formatClassicTime(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch());
  const LocalTime lt = ToLocal(secs.count());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second);
}

std::string_view MonthAbbrev(int month) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1, the table from 0; 0 or 13 gets the placeholder instead of reading outside
  // it.
  return month >= 1 && month <= 12 ? kMonths[month - 1] : "???";
}

std::string_view WeekdayAbbrev(int weekday) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return weekday >= 0 && weekday <= 6 ? kDays[weekday] : "???";
}

std::uint64_t NowSeconds() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

}  // namespace util
