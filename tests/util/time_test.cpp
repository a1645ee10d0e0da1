/*
 * Checks how instants become local calendar fields and log text, with the zone set through TZ by a
 * ScopedEnv ahead of the conversions. One winter and one summer instant are reused across the
 * tests, so their expected texts differ by zone, daylight saving and fraction. The month name
 * lookup depends on neither.
 */
#include "util/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/env.h"
#include "util/test_support.h"

namespace util {
namespace {

using test_support::ScopedEnv;
using util::testing::At;

// 2026-12-14 08:29:21 UTC and 2026-07-01 12:00:00 UTC.
constexpr std::int64_t kWinter = 1797236961;
constexpr std::int64_t kSummer = 1782907200;

// Zone rules written out in POSIX form so that no zone database is needed.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
// POSIX offsets count westward, so CET-1 is UTC+1 and NST5:30 below is UTC-5:30. M3.5.0 means the
// last Sunday of March; a switch without a /hour happens at 02:00 local time.
constexpr const char* kLondon = "GMT0BST,M3.5.0/1,M10.5.0";

TEST(ToLocal, BreaksDownInTheHostZone) {
  ScopedEnv tz("TZ", kBerlin);
  const LocalTime w = ToLocal(kWinter);
  EXPECT_EQ(w.year, 2026);
  EXPECT_EQ(w.month, 12);
  EXPECT_EQ(w.day, 14);
  EXPECT_EQ(w.hour, 9);
  EXPECT_EQ(w.minute, 29);
  EXPECT_EQ(w.second, 21);
  EXPECT_EQ(w.offsetSeconds, 3600);
  EXPECT_EQ(w.zone, "CET");

  // Same TZ, other instant: 12:00 UTC gives 14:00, so the offset must follow the date.
  const LocalTime s = ToLocal(kSummer);
  EXPECT_EQ(s.month, 7);
  EXPECT_EQ(s.hour, 14);
  EXPECT_EQ(s.offsetSeconds, 7200);
  EXPECT_EQ(s.zone, "CEST");
}

struct LogTimeCase {
  const char* tz;
  std::chrono::system_clock::time_point t;
  std::string want;
};

// At(0, -1) is one microsecond before 1970: flooring gives -1 ms and so .999 of the previous
// second, where cutting toward zero would give 1970-01-01T00:00:00.000Z.
TEST(FormatLogTime, CutsToMillisAndWritesTheOffset) {
  const std::vector<LogTimeCase> cases = {
      {"UTC0", At(kWinter, 123999), "2026-12-14T08:29:21.123Z"},
      {"UTC0", At(kWinter), "2026-12-14T08:29:21.000Z"},
      {"UTC0", At(kWinter, 999999), "2026-12-14T08:29:21.999Z"},
      {"UTC0", At(kWinter, 7000), "2026-12-14T08:29:21.007Z"},
      {kBerlin, At(kWinter, 123456), "2026-12-14T09:29:21.123+01:00"},
      {kBerlin, At(kSummer, 5), "2026-07-01T14:00:00.000+02:00"},
      // A zone whose offset is zero only in winter still writes Z then.
      {kLondon, At(kWinter), "2026-12-14T08:29:21.000Z"},
      {kLondon, At(kSummer), "2026-07-01T13:00:00.000+01:00"},
      {"IST-5:30", At(kWinter, 250000), "2026-12-14T13:59:21.250+05:30"},
      {"NST5:30", At(kWinter, 250000), "2026-12-14T02:59:21.250-05:30"},
      {"XXX12", At(kWinter), "2026-12-13T20:29:21.000-12:00"},
      // Before 1970 the cut still goes down, not toward zero.
      {"UTC0", At(-1, 500000), "1969-12-31T23:59:59.500Z"},
      {"UTC0", At(0, -1), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    // The zone changes between rows within one process, so a zone remembered from an earlier row
    // would fail here.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(formatLogTime(c.t), c.want) << "TZ=" << c.tz;
  }
}

TEST(FormatClassicTime, IsDateAndTimeWithoutFraction) {
  {
    ScopedEnv tz("TZ", kBerlin);
    EXPECT_EQ(formatClassicTime(At(kWinter, 999999)), "2026/12/14 09:29:21");
    EXPECT_EQ(formatClassicTime(At(kSummer)), "2026/07/01 14:00:00");
  }
  // The block above ends the Berlin override before this one starts.
  ScopedEnv tz("TZ", "NST5:30");
  EXPECT_EQ(formatClassicTime(At(kWinter)), "2026/12/14 02:59:21");
}

// Months count from 1; 0 and 13 probe both sides of the range.
TEST(MonthAbbrev, NamesTheTwelveMonths) {
  EXPECT_EQ(MonthAbbrev(1), "Jan");
  EXPECT_EQ(MonthAbbrev(6), "Jun");
  EXPECT_EQ(MonthAbbrev(12), "Dec");
  EXPECT_EQ(MonthAbbrev(0), "???");
  EXPECT_EQ(MonthAbbrev(13), "???");
}

}  // namespace
}  // namespace util
