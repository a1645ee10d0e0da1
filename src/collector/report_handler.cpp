#include "collector/report_handler.h"

#include "util/log.h"

namespace collector {

Response handleRequest(const ReportContext& ctx, Request& req) {
  if (req.contentLength && *req.contentLength > kBodyLimit) {
    util::log::Error("Dropping request that exceeds our content-length limit",
                     {{"content-length", static_cast<std::int64_t>(*req.contentLength)}});
    Response r = errorText(413, "Body limit reached");
    r.closeAfter = true;  // the body stays unread
    return r;
  }

  util::LimitedSource body(*req.body, kBodyLimit);
  auto parsed = ctx.reader.ParseEvents(body);
  if (!parsed) {
    util::log::Error("Failed to parse M/Monit request", {{"error", parsed.error()}});
    return errorText(500, "Server error");
  }
  mmonit::Events& events = *parsed;

  // Each step runs whatever the one before it gave: a failed store still queues the alert,
  // and an alert that can't go out never keeps the samples out of the database.
  if (events.disk) {
    if (auto s = ctx.db.SaveDiskEvent(*events.disk); !s) {
      util::log::Error("Failed to store disk event", {{"error", s.error()}});
    }
    ctx.alerts.PostDiskEvent(*events.disk);
  }
  if (events.service) {
    if (auto s = ctx.db.SaveServiceEvent(*events.service); !s) {
      util::log::Error("Failed to store service event", {{"error", s.error()}});
    }
    ctx.alerts.PostServiceEvent(*events.service);
  }
  for (const moduledb::SysStatEvent& sample : events.samples) {
    if (auto s = ctx.db.SaveSysStatEvent(sample); !s) {
      util::log::Error("Failed to store sysstat event", {{"error", s.error()}});
    }
  }
  if (ctx.accepted) ctx.accepted(events.pollSeconds);
  return Response{};
}

}  // namespace collector
