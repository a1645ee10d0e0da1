// The report route: one status report per POST, parsed, stored, its alerts queued, answered.
//
// handleRequest() — refuses a declared body over kBodyLimit (413; the server has left it
//                   unread), parses at most kBodyLimit bytes of the body (500 when that fails),
//                   hands its events and statuses to alerting (which stores the event rows and
//                   queues what is to be mailed, collector/alerting.h), then stores each
//                   sample, and answers 200 once all of it is written; the mail goes out from
//                   the outbox after that. `accepted`, when set, hears of each report answered
//                   200 and its poll interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "alerts/alerting.h"
#include "collector/http_types.h"
#include "mmonit/mmonit.h"
#include "moduledb/moduledb.h"

namespace collector {

inline constexpr std::size_t kBodyLimit = 512000;

struct ReportContext {
  const mmonit::Reader& reader;
  moduledb::Db& db;
  alerts::Alerting& alerting;
  std::function<void(std::optional<std::uint64_t> pollSeconds)> accepted;
};

Response handleRequest(const ReportContext& ctx, Request& req);

}  // namespace collector
