// Report parsing as the collector uses it: one Reader made at start-up, then ParseEvents
// for every posted status report, from many threads at once.
//
// Events                 — what one report yields: a disk event, a service event (each at
//                          most one), the resource samples in the order produced, and the
//                          agent's poll interval.
// Reader::New()          — reads the mount table and keeps it with the module's services.
// Reader::ParseEvents()  — decodes a report and maps it to samples and events; fails only
//                          when the document can't be decoded (logged at WARN).
// Reader::MaintenanceUnderWay() — the maintenance test on its own, for checks that come from
//                          no report (the agent-silence watch); one probe at a time with the
//                          reports' own.
// Reader::fsByDevice()   — the mount table read at start-up.
// deviceKey()            — the device of a filesystem service or disk event: "/" and the
//                          name, a single leading "/" of the name removed first.
// diskEventName()        — the disk event of an event id and state, if any.
// serviceEventName()     — the service event of an event id and state, if any.
//
// The maintenance test runs only for reports that carry an event, one report at a time:
// its backup-lock probe holds that lock for a moment, which a parallel probe would take
// for a running backup.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mmonit/filter.h"
#include "mmonit/fsinfo.h"
#include "records/records.h"
#include "util/error.h"
#include "util/stream.h"

namespace mmonit {

struct Events {
  std::optional<moduledb::DiskEvent> disk;
  std::optional<moduledb::ServiceEvent> service;
  std::vector<moduledb::SysStatEvent> samples;
  // Seconds between the agent's checks, from <server><poll>: what the collector expects
  // between two reports. Absent when the element is missing, empty, zero or negative.
  std::optional<std::uint64_t> pollSeconds;
};

class Reader {
 public:
  static util::Result<Reader> New(moduledb::Services services, const std::string& mountTablePath,
                                  MaintenancePaths paths = {});

  util::Result<Events> ParseEvents(util::ByteSource& body) const;
  bool MaintenanceUnderWay() const;

  const FsTable& fsByDevice() const { return fsByDevice_; }

 private:
  Reader(FsTable fsByDevice, moduledb::Services servicesByName, MaintenancePaths paths);

  FsTable fsByDevice_;
  moduledb::Services servicesByName_;
  MaintenancePaths paths_;
  std::unique_ptr<std::mutex> probeMu_;
};

std::string deviceKey(std::string_view name);
std::optional<moduledb::DiskEventName> diskEventName(std::uint64_t id, std::int64_t state);
std::optional<moduledb::ServiceEventName> serviceEventName(std::uint64_t id, std::int64_t state);

}  // namespace mmonit
