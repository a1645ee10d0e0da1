// The body of a post to Alertmanager: each alert's labels and annotations as its API takes them,
// a firing one ending 5 minutes on, an ended one at its end; texts escaped for JSON.
#include "collector/alertmanager.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

TEST(AlertsJson, FiringAndEndedAlertsWithTheirLabels) {
  alerts::FleetAlert down;
  down.key = {alerts::Kind::Service, "nginx"};
  down.alertname = "ServiceDown";
  down.severity = "critical";
  down.since = 1765700200;  // 2025-12-14T08:16:40Z
  down.muted = true;
  down.subject = "Web server on web1 is down";
  down.body = "The \"Web server\" service\r\nis down.";
  alerts::FleetAlert full = down;
  full.key = {alerts::Kind::Disk, "/dev/sda1"};
  full.alertname = "DiskFull";
  full.severity = "warning";
  full.muted = false;
  full.acked = true;
  full.subject = "full";
  full.body = "";
  EXPECT_EQ(AlertsJson({down}, {EndedAlert{full, 1765700300}}, "web1", 1765700400),
            R"([{"labels":{"alertname":"ServiceDown","instance":"web1","service":"nginx","severity":"critical",)"
            R"("muted":"true","acked":"false"},"annotations":{"summary":"Web server on web1 is down",)"
            R"("description":"The \"Web server\" service\r\nis down."},"startsAt":"2025-12-14T08:16:40Z",)"
            R"("endsAt":"2025-12-14T08:25:00Z"},)"
            R"({"labels":{"alertname":"DiskFull","instance":"web1","service":"/dev/sda1","severity":"warning",)"
            R"("muted":"false","acked":"true"},"annotations":{"summary":"full","description":""},)"
            R"("startsAt":"2025-12-14T08:16:40Z","endsAt":"2025-12-14T08:18:20Z"}])");
  EXPECT_EQ(AlertsJson({}, {}, "web1", 1), "[]");
}

}  // namespace
}  // namespace collector
