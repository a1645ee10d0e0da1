/*
 * Takes a report through size check, parsing, alerting, sample storage and counting, in that
 * order; a refused one returns before alerting or the database sees it. ReportCounts pairs atomic
 * counters with a mutex around the status list, so it can be read while requests update it.
 */
#include "collector/report_handler.h"

#include "util/log.h"

namespace collector {

void ReportCounts::noteStatuses(const std::vector<mmonit::ServiceStatus>& statuses) {
  // Built before the lock is taken, so the lock covers only the move.
  std::vector<ServiceState> now;
  now.reserve(statuses.size());
  for (const mmonit::ServiceStatus& s : statuses) now.push_back(ServiceState{s.name, s.type, s.status == 0});
  std::lock_guard lock(mu_);
  last_ = std::move(now);
}

std::vector<ServiceState> ReportCounts::lastStatuses() const {
  std::lock_guard lock(mu_);
  return last_;
}

Response handleRequest(const ReportContext& ctx, Request& req) {
  if (req.contentLength && *req.contentLength > kBodyLimit) {
    if (ctx.counts != nullptr) ++ctx.counts->tooLarge;
    util::log::Error("Dropping request that exceeds our content-length limit",
                     {{"content-length", static_cast<std::int64_t>(*req.contentLength)}});
    Response r = errorText(413, "Body limit reached");
    r.closeAfter = true;  // the body stays unread
    return r;
  }

  // A body that declares no length passes the check above, so the reading itself is bounded too.
  util::LimitedSource body(*req.body, kBodyLimit);
  auto parsed = ctx.reader.ParseEvents(body);
  if (!parsed) {
    util::log::Error("Failed to parse M/Monit request", {{"error", parsed.error()}});
    if (ctx.counts != nullptr) ++ctx.counts->unparsable;
    return errorText(500, "Server error");
  }
  mmonit::Events& events = *parsed;

  // The events first, then the samples: an alert that can't go out never keeps the samples
  // out of the database.
  ctx.alerting.takeReport(events, ctx.db);
  for (const moduledb::SysStatEvent& sample : events.samples) {
    if (auto s = ctx.db.SaveSysStatEvent(sample); !s) {
      util::log::Error("Failed to store sysstat event", {{"error", s.error()}});
    }
  }
  // Reached only by a parsed report, so a refused one leaves the last statuses in place.
  if (ctx.counts != nullptr) {
    ++ctx.counts->taken;
    ctx.counts->noteStatuses(events.statuses);
  }
  if (ctx.accepted) ctx.accepted(events.pollSeconds);
  return Response{};
}

}  // namespace collector
