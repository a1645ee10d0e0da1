// The collector's metrics, as a file for node_exporter's textfile collector: a fleet's
// Prometheus reads every host's collector through the node_exporter it already scrapes, and no
// port is opened on a shared host for it.
//
// MetricFacts       — what the metrics tell, gathered at one moment: the collector, the last
//                     report's services, the ledger's incidents, mutes and acks, the mail.
// RenderMetrics()   — the facts in Prometheus' text format 0.0.4: base units, `_total` counters,
//                     no time stamps, label values escaped (a service name with a quote, a
//                     backslash or a line break stays one label).
// WriteMetricsFile()— writes the text to a temporary file beside the path (".tmp" is not read
//                     by node_exporter, which reads "*.prom"), readable by all, then renames it
//                     over the path: a scrape sees the old file or the new one, never a part.
//                     The folder must exist: it is node_exporter's, not the collector's.
// MetricsWriter     — writes the facts it is given to the path each time it is asked; a failure
//                     is logged once at WARN when it starts and once at INFO when it ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/ledger.h"
#include "collector/report_handler.h"
#include "mailer/courier.h"
#include "moduledb/moduledb.h"
#include "util/error.h"

namespace collector {

struct MetricFacts {
  std::string version;
  bool running = true;           // false in the file written at a stop
  std::uint64_t started = 0;     // seconds since 1970
  std::uint64_t lastReport = 0;  // 0: none since the start
  std::uint64_t reportsTaken = 0;
  std::uint64_t refusedUnauthorized = 0;
  std::uint64_t refusedTooLarge = 0;
  std::uint64_t refusedUnparsable = 0;
  moduledb::WriteCounts writes{};
  std::vector<ServiceState> services;
  std::vector<alerts::Incident> incidents;
  std::vector<alerts::Mute> mutes;
  std::uint64_t now = 0;
  std::size_t waiting = 0;
  std::vector<mailer::EntrySnapshot> entries;
};

std::string RenderMetrics(const MetricFacts& f);
util::Status WriteMetricsFile(const std::string& path, std::string_view text);

class MetricsWriter {
 public:
  explicit MetricsWriter(std::string path) : path_(std::move(path)) {}
  void write(const MetricFacts& facts);

 private:
  std::string path_;
  bool failing_ = false;
};

}  // namespace collector
