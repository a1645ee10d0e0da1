/*
 * Pins down the exact text of log records, from the quoting of a single value up to a whole line
 * with time, level, message and attributes. The tests compare complete strings, so a change in
 * spacing, escaping or order shows up. Record tests set TZ before formatting, because the time is
 * written in the local zone and would otherwise depend on the machine.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/env.h"
#include "util/error.h"
#include "util/log.h"
#include "util/test_support.h"

namespace util::log {
namespace {

using namespace std::string_literals;
using test_support::ScopedEnv;
using util::testing::At;

// 2026-12-14 08:29:21 UTC.
constexpr std::int64_t kWinter = 1797236961;

// The input is a std::string rather than a C string so that it can hold a NUL byte.
struct ValueCase {
  std::string in;
  std::string want;
};

TEST(FormatValue, QuotesOnlyWhenNeeded) {
  const std::vector<ValueCase> cases = {
      // Bare.
      {"plain", "plain"},
      {"/var/log/trelvik.log", "/var/log/trelvik.log"},
      {R"(C:\dir\n)", R"(C:\dir\n)"},  // a backslash alone does not force quoting
      {"it's", "it's"},
      {"a,b;c:d", "a,b;c:d"},
      {"Grüße日本😀", "Grüße日本😀"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD written out is valid UTF-8
      {"del\x7f", "del\x7f"},            // DEL is not among the characters that force quoting
      // Quoted.
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"k=v", R"("k=v")"},
      {R"(say "x")", R"("say \"x\"")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"nul\0"s, R"("nul\x00")"},
      {"del\x7f and blank", R"("del\x7f and blank")"},
      {"latin1 \xe9t\xe9", R"("latin1 \xe9t\xe9")"},
      {"\xe9t\xe9", R"("\xe9t\xe9")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
      {"ideo\xe3\x80\x80sp", R"("ideo\u3000sp")"},
      {"zw\xe2\x80\x8bsp", R"("zw\u200bsp")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control bytes, so a failing input stays readable in the test output.
    EXPECT_EQ(formatValue(c.in), c.want) << "input " << ::testing::PrintToString(c.in);
  }
}

struct RecordCase {
  const char* tz;
  std::chrono::system_clock::time_point t;
  Level level;
  std::string msg;
  std::string want;
};

TEST(FormatRecord, WritesTimeLevelMessageAsOneLine) {
  // POSIX TZ strings count hours west of UTC, so "CET-1" prints +01:00 and "NST5:30" prints
  // -05:30, turning 08:29 into 02:59. Fractions are cut, not rounded: 124900 microseconds print as
  // .124 and 123999 as .123.
  const std::vector<RecordCase> cases = {
      {"UTC0", At(kWinter, 124900), Level::Info, "Cannot start server: 'trelvik_port' does not exist in the database",
       "time=2026-12-14T08:29:21.124Z level=INFO msg=\"Cannot start server: 'trelvik_port' does not exist in the "
       "database\"\n"},
      {"CET-1", At(kWinter, 123999), Level::Debug, "ready",
       "time=2026-12-14T09:29:21.123+01:00 level=DEBUG msg=ready\n"},
      {"NST5:30", At(kWinter), Level::Warn, "", "time=2026-12-14T02:59:21.000-05:30 level=WARN msg=\"\"\n"},
      {"UTC0", At(kWinter), Level::Error, "a\nb", "time=2026-12-14T08:29:21.000Z level=ERROR msg=\"a\\nb\"\n"},
  };
  for (const auto& c : cases) {
    // Set inside the loop, before the call, so that each row is formatted in its own zone;
    // formatRecord has to notice a TZ that changed since the previous row.
    ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(formatRecord(c.t, c.level, c.msg, {}), c.want);
  }
}

TEST(FormatRecord, WritesAttributesInCallOrder) {
  ScopedEnv tz("TZ", "CET-1");
  const util::Error err{"no such table: module_vardell_param"};
  const std::string owned = "owned text";
  EXPECT_EQ(formatRecord(At(kWinter, 123000), Level::Error, "Dropping request that exceeds our content-length limit",
                         {{"content-length", 1000000}}),
            "time=2026-12-14T09:29:21.123+01:00 level=ERROR msg=\"Dropping request that exceeds our content-length "
            "limit\" content-length=1000000\n");
  // "z" ahead of "a" shows that keys are not sorted. The two large numbers would be damaged by a
  // narrower type: 4000000000 does not fit a signed 32-bit integer.
  EXPECT_EQ(formatRecord(At(kWinter), Level::Info, "x",
                         {{"z", "last?"},
                          {"a", -42},
                          {"error", err},
                          {"m", owned},
                          {"bare", "v"},
                          {"max", std::numeric_limits<std::int64_t>::max()},
                          {"u", std::uint32_t{4000000000}},
                          {"empty", ""}}),
            "time=2026-12-14T09:29:21.000+01:00 level=INFO msg=x z=last? a=-42 "
            "error=\"no such table: module_vardell_param\" m=\"owned text\" bare=v max=9223372036854775807 "
            "u=4000000000 empty=\"\"\n");
}

TEST(FormatRecord, QuotesKeysAndErrorsUnderTheTextRules) {
  ScopedEnv tz("TZ", "UTC0");
  EXPECT_EQ(formatRecord(At(kWinter), Level::Warn, "m",
                         {{"odd key", 1}, {"error", util::Error{"timeout"}}, {"path", R"(a\b)"}}),
            "time=2026-12-14T08:29:21.000Z level=WARN msg=m \"odd key\"=1 error=timeout path=a\\b\n");
  // The newline must come out as the two characters \n, or the record would break into two lines.
  EXPECT_EQ(formatRecord(At(kWinter), Level::Warn, "m", {{"error", util::Error{"first\nsecond"}}}),
            "time=2026-12-14T08:29:21.000Z level=WARN msg=m error=\"first\\nsecond\"\n");
}

}  // namespace
}  // namespace util::log
