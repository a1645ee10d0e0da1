/*
 * Checks the status sentence built from the last report's time and the number of waiting mails,
 * under a fixed TZ.
 */
#include "collector/service_status.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace collector {
namespace {

TEST(StatusText, TellsTheLastAcceptedReportInTheHostZone) {
  // POSIX TZ offsets count westwards, so CET-1 is one hour ahead of UTC: 08:29:21 becomes
  // 09:29:21.
  test_support::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(statusText(ServiceFacts{}), "No report accepted yet");
  // 2026-12-14 08:29:21 UTC.
  EXPECT_EQ(statusText(ServiceFacts{1797236961}), "Last report accepted 2026-12-14 09:29:21 CET");
}

TEST(StatusText, TellsTheMailWaitingInTheOutboxWhenKnown) {
  test_support::ScopedEnv tz("TZ", "UTC");
  // A known count of 0 is still told; only an unset one leaves the clause out.
  EXPECT_EQ(statusText(ServiceFacts{std::nullopt, 0}), "No report accepted yet; no alert mail waiting");
  EXPECT_EQ(statusText(ServiceFacts{1797236961, 1}),
            "Last report accepted 2026-12-14 08:29:21 UTC; 1 alert mail waiting");
  EXPECT_EQ(statusText(ServiceFacts{1797236961, 12}),
            "Last report accepted 2026-12-14 08:29:21 UTC; 12 alert mails waiting");
}

}  // namespace
}  // namespace collector
