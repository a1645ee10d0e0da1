/*
 * Checks the maps that turn an event into template values, and the function that puts such values
 * into a text. The map tests set TZ through ScopedEnv before they build a map, because the times
 * in it are rendered in the local zone, and then compare the whole map or single keys. The
 * template tests run completeTemplate() over a table of texts and values, and the last one joins
 * both halves by filling a text from a map made from a service event.
 */
#include "mailer/placeholders.h"

#include <gtest/gtest.h>

#include "peers.h"

namespace mailer {
namespace {

using mailer_test::ScopedEnv;
using moduledb::DiskEvent;
using moduledb::DiskEventName;
using moduledb::ServiceEvent;
using moduledb::ServiceEventName;

// 2024-03-05 14:07:09 UTC.
constexpr std::uint64_t kMarch5 = 1709647629;

// Only the time and the name vary: the 7 and the event name are fixed because neither reaches the
// map, as the whole-map comparison below shows.
ServiceEvent Service(std::uint64_t time, std::string name) {
  return ServiceEvent{time, 7, ServiceEventName("NONWORK"), std::move(name)};
}

TEST(Placeholders, ServiceMapHoldsTimesHostAndService) {
  ScopedEnv tz("TZ", "UTC");
  // The comparison covers the whole map, so a key too many fails as well as a missing one.
  // Midnight is 12 AM on this clock, not 00, and datetime leaves out the seconds.
  const PlaceholderMap want{
      {"date", "Jan 01, 1970"},         {"time", "12:00:00 AM"},   {"datetime", "Jan 01, 1970 12:00 AM"},
      {"hostname", "web1.example.com"}, {"service_name", "nginx"},
  };
  EXPECT_EQ(genServicePlaceholders("web1.example.com", Service(0, "nginx")), want);
}

TEST(Placeholders, TimesFollowTheLocalZoneOnTheTwelveHourClock) {
  struct Case {
    const char* tz;
    std::uint64_t time;
    const char* date;
    const char* clock;
    const char* datetime;
  };
  // Noon and midnight both read 12, and hours from 13 on lose twelve: 13 * 3600 + 5 gives 01:00:05
  // PM. kMarch5 is 14:07:09 in UTC, so 02:07:09 PM there and an hour later in Berlin, which is at
  // UTC+1 in early March. EST5 lies five hours behind, so 03:00 UTC becomes 22:00 of the previous
  // day.
  const Case cases[] = {
      {"UTC", 0, "Jan 01, 1970", "12:00:00 AM", "Jan 01, 1970 12:00 AM"},
      {"UTC", 12 * 3600 + 30 * 60, "Jan 01, 1970", "12:30:00 PM", "Jan 01, 1970 12:30 PM"},
      {"UTC", 11 * 3600 + 59 * 60 + 59, "Jan 01, 1970", "11:59:59 AM", "Jan 01, 1970 11:59 AM"},
      {"UTC", 13 * 3600 + 5, "Jan 01, 1970", "01:00:05 PM", "Jan 01, 1970 01:00 PM"},
      {"UTC", kMarch5, "Mar 05, 2024", "02:07:09 PM", "Mar 05, 2024 02:07 PM"},
      {"Europe/Berlin", kMarch5, "Mar 05, 2024", "03:07:09 PM", "Mar 05, 2024 03:07 PM"},
      // A POSIX rule without zone files, west of UTC: the day before.
      {"EST5", 3 * 3600, "Dec 31, 1969", "10:00:00 PM", "Dec 31, 1969 10:00 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.time));
    // Has to come before the map is built, since the map holds finished strings and a later change
    // of zone would not reach them.
    ScopedEnv tz("TZ", c.tz);
    const DiskEvent e{c.time, DiskEventName("MOUNTED"), "/dev/x", {}, {}, {}, {}, {}};
    const PlaceholderMap m = genDiskPlaceholders("h", e);
    EXPECT_EQ(m.at("date"), c.date);
    EXPECT_EQ(m.at("time"), c.clock);
    EXPECT_EQ(m.at("datetime"), c.datetime);
  }
}

TEST(Placeholders, DiskMapHasOnlyThePresentFields) {
  ScopedEnv tz("TZ", "UTC");
  // Zero and negative numbers are values like others: presence decides whether a key appears, so
  // used_size is "0" and inodes_num is "-5".
  DiskEvent full{0, DiskEventName("RATE_EXCESS"), "/dev/sda1", "/home", 1000, 0, -5, 1234567890123};
  PlaceholderMap want{
      {"date", "Jan 01, 1970"},
      {"time", "12:00:00 AM"},
      {"datetime", "Jan 01, 1970 12:00 AM"},
      {"hostname", "web1"},
      {"device", "/dev/sda1"},
      {"mount_point", "/home"},
      {"fs_size", "1000"},
      {"used_size", "0"},
      {"inodes_num", "-5"},
      {"used_inodes", "1234567890123"},
  };
  EXPECT_EQ(genDiskPlaceholders("web1", full), want);

  DiskEvent bare{0, DiskEventName("UNMOUNTED"), "/dev/sdb", {}, {}, {}, {}, {}};
  PlaceholderMap wantBare{
      {"date", "Jan 01, 1970"}, {"time", "12:00:00 AM"}, {"datetime", "Jan 01, 1970 12:00 AM"},
      {"hostname", "web1"},     {"device", "/dev/sdb"},
  };
  EXPECT_EQ(genDiskPlaceholders("web1", bare), wantBare);

  DiskEvent partial = bare;
  // The smallest 64-bit value is written as a difference because its digits without the sign do
  // not fit into a signed 64-bit literal.
  partial.UsedSize = -9223372036854775807LL - 1;
  partial.MountPoint = "";  // present though empty: its key is there
  const PlaceholderMap m = genDiskPlaceholders("web1", partial);
  EXPECT_EQ(m.at("used_size"), "-9223372036854775808");
  EXPECT_EQ(m.at("mount_point"), "");
  EXPECT_FALSE(m.contains("fs_size"));
  EXPECT_FALSE(m.contains("service_name"));
}

TEST(Placeholders, AgentMapHoldsTimesAndHostOnly) {
  ScopedEnv tz("TZ", "Europe/Berlin");
  const PlaceholderMap want{
      {"date", "Mar 05, 2024"},
      {"time", "03:07:09 PM"},
      {"datetime", "Mar 05, 2024 03:07 PM"},
      {"hostname", "web1"},
  };
  EXPECT_EQ(genAgentPlaceholders("web1", kMarch5), want);
  // DateTimeText() has to agree with the map's datetime entry for the same time and zone.
  EXPECT_EQ(DateTimeText(kMarch5), "Mar 05, 2024 03:07 PM");
}

TEST(CompleteTemplate, FillsKnownKeysAndLeavesTheRest) {
  struct Case {
    const char* label;
    const char* text;
    PlaceholderMap values;
    const char* want;
  };
  // A placeholder matches only with the exact key between its brackets: with the key a, neither
  // <A> nor < a> is touched. A text without a matching value passes unchanged, while an empty
  // value removes the placeholder, hence the two spaces in "db on  is down".
  const Case cases[] = {
      {"every occurrence", "<a> and <a><a>", {{"a", "x"}}, "x and xx"},
      {"unknown key and other brackets stay", "<a> <b> <A> < a> <> a>b<", {{"a", "1"}}, "1 <b> <A> < a> <> a>b<"},
      {"absent mount point stays literally",
       "Mount point: <mount_point>",
       {{"device", "/dev/sda"}},
       "Mount point: <mount_point>"},
      {"empty host name",
       "<service_name> on <hostname> is down",
       {{"service_name", "db"}, {"hostname", ""}},
       "db on  is down"},
      {"values go in verbatim", "<service_name>", {{"service_name", "x\r\nBcc: y %s \\n"}}, "x\r\nBcc: y %s \\n"},
      {"brackets around a placeholder", "<<hostname>>", {{"hostname", "web1"}}, "<web1>"},
      // Keys are applied in alphabetical order: a value with the form of a later key's
      // placeholder is filled, one of an earlier key's stays.
      {"inserted later key is filled", "<device>", {{"device", "<hostname>"}, {"hostname", "web1"}}, "web1"},
      {"inserted earlier key stays", "<hostname>", {{"device", "d"}, {"hostname", "<device>"}}, "<device>"},
      {"no map", "<hostname>", {}, "<hostname>"},
      {"non-ASCII text",
       "Störung auf <hostname> – <device>",
       {{"hostname", "wéb"}, {"device", "/dev/ü"}},
       "Störung auf wéb – /dev/ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(completeTemplate(c.text, c.values), c.want);
  }
}

TEST(CompleteTemplate, TranslatedTextsMayUseDateAndTime) {
  ScopedEnv tz("TZ", "UTC");
  const PlaceholderMap m = genServicePlaceholders("web1", Service(kMarch5, "nginx"));
  EXPECT_EQ(completeTemplate("<service_name> @ <hostname>: <date> <time> (<datetime>)", m),
            "nginx @ web1: Mar 05, 2024 02:07:09 PM (Mar 05, 2024 02:07 PM)");
}

}  // namespace
}  // namespace mailer
