#include "collector/service_status.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace collector {
namespace {

TEST(StatusText, TellsTheLastAcceptedReportInTheHostZone) {
  test_support::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(statusText(ServiceFacts{}), "No report accepted yet");
  // 2026-12-14 08:29:21 UTC.
  EXPECT_EQ(statusText(ServiceFacts{1797236961}), "Last report accepted 2026-12-14 09:29:21 CET");
}

}  // namespace
}  // namespace collector
