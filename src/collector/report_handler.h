// The report route: one status report per POST, parsed, stored, its alerts queued, answered.
//
// handleRequest() — refuses a declared body over kBodyLimit (413; the server has left it
//                   unread), parses at most kBodyLimit bytes of the body (500 when that fails),
//                   hands its events and statuses to alerting (which stores the event rows and
//                   queues what is to be mailed, collector/alerting.h), then stores each
//                   sample, and answers 200 once all of it is written; the mail goes out from
//                   the outbox after that. `accepted`, when set, hears of each report answered
//                   200 and its poll interval; `counts`, when set, counts what came.
// ReportCounts    — reports since the start, taken or refused by why (the 401s are the refusal
//                   log's), and the services' statuses of the last one taken: the metrics'.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alerts/alerting.h"
#include "collector/http_types.h"
#include "mmonit/mmonit.h"
#include "moduledb/moduledb.h"

namespace collector {

inline constexpr std::size_t kBodyLimit = 512000;

struct ServiceState {
  std::string name;  // the agent's
  std::int64_t type = 0;
  bool fine = true;  // every check passed (status 0)
};

class ReportCounts {
 public:
  std::atomic<std::uint64_t> taken{0}, tooLarge{0}, unparsable{0};

  void noteStatuses(const std::vector<mmonit::ServiceStatus>& statuses);
  std::vector<ServiceState> lastStatuses() const;

 private:
  mutable std::mutex mu_;
  std::vector<ServiceState> last_;
};

struct ReportContext {
  const mmonit::Reader& reader;
  moduledb::Db& db;
  alerts::Alerting& alerting;
  std::function<void(std::optional<std::uint64_t> pollSeconds)> accepted;
  ReportCounts* counts = nullptr;  // not owned
};

Response handleRequest(const ReportContext& ctx, Request& req);

}  // namespace collector
