/*
 * Turns a decoded report into samples, statuses and at most one event. The services are walked
 * first, which also gathers disk figures by device; the report's event is then mapped with these
 * figures, the mount table and the known services, unless maintenance is under way. The tables are
 * filled at construction and only read afterwards, so parallel parses share them without locking,
 * and the mutex covers just the maintenance probes.
 */
#include "mmonit/mmonit.h"

#include <cmath>
#include <unordered_map>
#include <utility>

#include "mmonit/report.h"
#include "mmonit/report_decode.h"
#include "records/conditions.h"
#include "util/log.h"

namespace mmonit {

namespace {

// Block and inode figures of one device, from the report's filesystem services.
struct DiskUsage {
  std::optional<Block> block;
  std::optional<Inode> inode;
};
using DiskUsageMap = std::unordered_map<std::string, DiskUsage>;

// Times travel as the agent's signed seconds, bit for bit.
std::uint64_t eventTime(std::int64_t collectedSec) { return static_cast<std::uint64_t>(collectedSec); }

// Block figures are MiB; KiB = MiB × 1024 in 32-bit float, truncated. A product that no
// 64-bit integer holds (or not a number at all) is no size.
std::optional<std::int64_t> mebibytesToKiB(float mib) {
  constexpr float kTwo63 = 9223372036854775808.0f;
  const float kib = mib * 1024.0f;
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too. The upper bound is exclusive because 2^63 itself doesn't fit, while -2^63 does. 1.5 MiB
  // becomes 1536.
  if (!(kib < kTwo63 && kib >= -kTwo63)) return std::nullopt;
  return static_cast<std::int64_t>(kib);
}

// Appends to out whatever the service provides: a process or host sample carries the module's
// service id, a system sample carries none. CPU and memory are tested separately, so either may
// appear without the other.
void addSamples(const Service& s, const moduledb::Services& known, std::vector<moduledb::SysStatEvent>& out) {
  switch (s.Type) {
    case kTypeProcess:
    case kTypeHost: {
      util::log::Debug("Detected process/host service", {{"process/host", s.Name}});
      const auto it = known.find(s.Name);
      if (it == known.end()) {
        util::log::Debug("Skipping process/host service, unknown service name", {{"process/host", s.Name}});
        return;
      }
      const std::uint64_t id = it->second.Id;
      if (s.ProcessCPU) {
        out.push_back({eventTime(s.CollectedSec), moduledb::names::kCpuUsage, s.ProcessCPU->PercentTotal, id});
      }
      if (s.ProcessMemory) {
        out.push_back({eventTime(s.CollectedSec), moduledb::names::kMainmemUsage,
                       static_cast<float>(s.ProcessMemory->Kilobyte), id});
      }
      return;
    }
    case kTypeSystem: {
      util::log::Debug("Detected system service");
      if (!s.System) {
        util::log::Debug("Skipping system service: no system property deserialized");
        return;
      }
      if (s.System->CPU) {
        // User and system time are added, so 12.5 and 3.5 give 16; a negative sum is reported as
        // 0.
        float v = s.System->CPU->User + s.System->CPU->System;
        if (v < 0) v = 0;
        out.push_back({eventTime(s.CollectedSec), moduledb::names::kCpuUsage, v, std::nullopt});
      }
      if (s.System->Memory) {
        out.push_back({eventTime(s.CollectedSec), moduledb::names::kMainmemUsage,
                       static_cast<float>(s.System->Memory->Kilobyte), std::nullopt});
      }
      return;
    }
    default: return;
  }
}

// Shared by events from a report and by diskEventFor(), so both fill sizes and mount point by the
// same rules. A null usage, or one without block or inode figures, leaves the matching fields
// unset.
moduledb::DiskEvent diskEvent(moduledb::DiskEventName name, std::string_view service, std::int64_t collectedSec,
                              const FsTable& fsByDevice, const DiskUsage* usage) {
  moduledb::DiskEvent d;
  d.Time = eventTime(collectedSec);
  d.Name = std::move(name);
  d.Device = deviceKey(service);
  // The lookup works only if the mount table names the device just as deviceKey() does; otherwise
  // the mount point stays absent, and with it the fallback measurement below.
  if (const auto it = fsByDevice.find(d.Device); it != fsByDevice.end()) d.MountPoint = it->second.mountPoint;
  if (usage != nullptr) {
    if (usage->inode) {
      d.InodesNum = usage->inode->Total;
      d.UsedInodes = usage->inode->Usage;
    }
    if (usage->block) {
      d.FsSize = mebibytesToKiB(usage->block->Total);
      d.UsedSize = mebibytesToKiB(usage->block->Usage);
    }
  }
  const bool sizeEvent = d.Name == moduledb::names::kRateExcess || d.Name == moduledb::names::kBackToNormal;
  // If either figure is missing, both are replaced, so that size and used space come from the same
  // measurement. Should statfs fail, whatever the report gave is kept.
  if (sizeEvent && d.MountPoint && (!d.FsSize || !d.UsedSize)) {
    if (auto measured = statfsSizeKB(*d.MountPoint)) {
      d.FsSize = measured->sizeKB;
      d.UsedSize = measured->usedKB;
    }
  }
  return d;
}

// The figures are looked up by the same deviceKey() form under which ParseEvents() stored them, so
// a leading slash in only one of the two names doesn't matter.
std::optional<moduledb::DiskEvent> makeDiskEvent(const Event& e, const FsTable& fsByDevice, const DiskUsageMap& usage) {
  auto name = diskEventName(e.Id, e.State);
  if (!name) return std::nullopt;
  util::log::Debug("Detected a filesystem event in request", {{"event", name->value}, {"disk", e.Service}});
  const auto it = usage.find(deviceKey(e.Service));
  return diskEvent(std::move(*name), e.Service, e.CollectedSec, fsByDevice, it == usage.end() ? nullptr : &it->second);
}

std::optional<moduledb::ServiceEvent> makeServiceEvent(const Event& e, const moduledb::Services& known) {
  const auto name = serviceEventName(e.Id, e.State);
  const auto it = known.find(e.Service);
  // Tested before the event name, so an unknown service is logged even when its id maps to no
  // event, as "<nil>"; a known service with such an id is passed over silently.
  if (it == known.end()) {
    util::log::Warn(
        "Dropped an event for an unknown process/host",
        {{"event", name ? std::string_view(name->value) : std::string_view("<nil>")}, {"process/host", e.Service}});
    return std::nullopt;
  }
  if (!name) return std::nullopt;
  util::log::Debug("Detected a process/host event in request", {{"event", name->value}, {"process/host", e.Service}});
  return moduledb::ServiceEvent{eventTime(e.CollectedSec), it->second.Id, *name, it->second.Label};
}

// A poll interval that can't be one (the element missing, empty, zero or negative) is none.
std::optional<std::uint64_t> pollInterval(std::int64_t poll) {
  if (poll <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(poll);
}

}  // namespace

// Both "sda1" and "/sda1" give "/sda1"; "//sda1" keeps its two slashes, and an empty name gives
// "/".
std::string deviceKey(std::string_view name) {
  if (name.starts_with('/')) name.remove_prefix(1);
  std::string key(1, '/');
  key += name;
  return key;
}

std::optional<moduledb::DiskEventName> diskEventName(std::uint64_t id, std::int64_t state) {
  const moduledb::CheckBit* c = moduledb::CheckBitOf(id, true);
  if (c == nullptr) return std::nullopt;
  // State 0 selects the event that ends a condition, and every other state the one that starts it.
  return state == 0 ? c->diskEnds : c->diskStarts;
}

std::optional<moduledb::ServiceEventName> serviceEventName(std::uint64_t id, std::int64_t state) {
  const moduledb::CheckBit* c = moduledb::CheckBitOf(id, false);
  if (c == nullptr) return std::nullopt;
  return state == 0 ? c->serviceEnds : c->serviceStarts;
}

// The mutex lives on the heap because std::mutex can't be moved, while New() has to move the
// Reader into its result. A moved-from Reader has no mutex left and must not probe.
Reader::Reader(FsTable fsByDevice, moduledb::Services servicesByName, MaintenancePaths paths)
    : fsByDevice_(std::move(fsByDevice)),
      servicesByName_(std::move(servicesByName)),
      paths_(std::move(paths)),
      probeMu_(std::make_unique<std::mutex>()) {}

util::Result<Reader> Reader::New(moduledb::Services services, const std::string& mountTablePath,
                                 MaintenancePaths paths) {
  TRY(FsTable table, newFs(mountTablePath));
  return Reader(std::move(table), std::move(services), std::move(paths));
}

bool Reader::MaintenanceUnderWay() const {
  std::lock_guard lock(*probeMu_);
  return shouldSkipEvent(paths_);
}

util::Result<Events> Reader::ParseEvents(util::ByteSource& body) const {
  auto report = decodeReport(body);
  if (!report) {
    util::log::Warn("Failed to parse a M/Monit request", {{"error", report.error()}});
    return std::unexpected(report.error());
  }

  Events out;
  out.pollSeconds = pollInterval(report->Server.Poll);
  DiskUsageMap usage;
  out.statuses.reserve(report->Services.size());
  // This loop has to finish before the event is examined, since a disk event takes its figures
  // from the usage map filled here.
  for (const Service& s : report->Services) {
    if (s.Type == kTypeFilesystem) {
      util::log::Debug("Storing a disk service", {{"disk", s.Name}});
      // If two filesystem services share a device key, the later one's figures win, though each
      // still gets its own status.
      usage.insert_or_assign(deviceKey(s.Name), DiskUsage{s.Block, s.Inode});
      out.statuses.push_back(ServiceStatus{s.Name, s.Type, s.Status, s.Monitor, eventTime(s.CollectedSec), std::nullopt,
                                           s.Block, s.Inode});
      continue;
    }
    addSamples(s, servicesByName_, out.samples);
    if (s.Type == kTypeProcess || s.Type == kTypeHost) {
      // A process or host that the module doesn't know gets no status, and neither do system
      // services.
      if (const auto it = servicesByName_.find(s.Name); it != servicesByName_.end()) {
        out.statuses.push_back(ServiceStatus{s.Name, s.Type, s.Status, s.Monitor, eventTime(s.CollectedSec), it->second,
                                             std::nullopt, std::nullopt});
      }
    }
  }

  // From here on only the event is at stake: samples, statuses and the poll interval are returned
  // during maintenance too.
  if (!report->Event) return out;
  {
    // The inner scope releases the mutex before the event is mapped, so a statfs call made there
    // doesn't hold up other threads' probes.
    std::lock_guard lock(*probeMu_);
    if (shouldSkipEvent(paths_)) return out;
  }
  const Event& e = *report->Event;
  if (e.Type == kTypeFilesystem) {
    out.disk = makeDiskEvent(e, fsByDevice_, usage);
  } else if (e.Type == kTypeProcess || e.Type == kTypeHost) {
    out.service = makeServiceEvent(e, servicesByName_);
  }
  // The origin is set only when an event was produced, so its presence tells callers that disk or
  // service is filled.
  if (out.disk || out.service) {
    out.origin = EventOrigin{report->ID, e.Service, e.Id, e.State, e.CollectedSec, e.CollectedUsec};
  }
  return out;
}

moduledb::DiskEvent Reader::diskEventFor(const ServiceStatus& s, moduledb::DiskEventName name) const {
  // Casting the time back to signed restores the agent's value, negative ones included, as
  // eventTime() kept its bits.
  const DiskUsage usage{s.block, s.inode};
  return diskEvent(std::move(name), s.name, static_cast<std::int64_t>(s.collected), fsByDevice_, &usage);
}

}  // namespace mmonit
