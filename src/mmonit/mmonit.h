// Report parsing as the collector uses it: one Reader made at start-up, then ParseEvents
// for every posted status report, from many threads at once.
//
// Events                 — what one report yields: a disk event, a service event (each at
//                          most one) with the event's origin, the resource samples in the
//                          order produced, the agent's poll interval, and the status of each
//                          known process or host and of each filesystem.
// Reader::New()          — reads the mount table and keeps it with the module's services.
// Reader::ParseEvents()  — decodes a report and maps it to samples and events; fails only
//                          when the document can't be decoded (logged at WARN).
// Reader::MaintenanceUnderWay() — the maintenance test on its own, for checks that come from
//                          no report (the agent-silence watch); one probe at a time with the
//                          reports' own.
// Reader::diskEventFor() — the disk event a filesystem's status stands for, with its sizes
//                          and mount point as an event of that report would have them.
// Reader::fsByDevice()   — the mount table read at start-up; knownServices(), the module's.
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
#include "mmonit/report.h"
#include "records/records.h"
#include "util/error.h"
#include "util/stream.h"

namespace mmonit {

// The event as the agent sent it: its queue replays an event byte for byte, so these fields
// tell a replay from a new event.
struct EventOrigin {
  std::string monitId;
  std::string service;
  std::uint64_t id = 0;
  std::int64_t state = 0;
  std::int64_t collectedSec = 0;
  std::int64_t collectedUsec = 0;
};

// One service's current status in a report: a process or remote host the module knows, or a
// filesystem (with its usage, for the disk event its status may stand for).
struct ServiceStatus {
  std::string name;  // the agent's
  std::int64_t type = 0;
  std::int64_t status = 0;   // the failed checks' event bits; 0: all well
  std::int64_t monitor = 0;  // 1: monitored; 0 not, 2 initialising
  std::uint64_t collected = 0;
  std::optional<moduledb::Service> known;  // a process or host: the module's service
  std::optional<Block> block;
  std::optional<Inode> inode;
};

struct Events {
  std::optional<moduledb::DiskEvent> disk;
  std::optional<moduledb::ServiceEvent> service;
  std::optional<EventOrigin> origin;  // with disk or service: where it came from
  std::vector<moduledb::SysStatEvent> samples;
  // Seconds between the agent's checks, from <server><poll>: what the collector expects
  // between two reports. Absent when the element is missing, empty, zero or negative.
  std::optional<std::uint64_t> pollSeconds;
  std::vector<ServiceStatus> statuses;
};

class Reader {
 public:
  static util::Result<Reader> New(moduledb::Services services, const std::string& mountTablePath,
                                  MaintenancePaths paths = {});

  util::Result<Events> ParseEvents(util::ByteSource& body) const;
  bool MaintenanceUnderWay() const;
  moduledb::DiskEvent diskEventFor(const ServiceStatus& s, moduledb::DiskEventName name) const;

  const FsTable& fsByDevice() const { return fsByDevice_; }
  const moduledb::Services& knownServices() const { return servicesByName_; }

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
