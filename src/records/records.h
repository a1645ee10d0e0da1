// The records that travel between report parsing, the database and the mailer. They keep the
// module database's namespace, as its tables name them (moduledb::ServiceEvent), but live in a
// library of their own, so that report parsing and the mailer need none of the database code.
//
// ServiceEventName, DiskEventName, SysStatType — distinct text types for event and sample names.
// Service      — a service the module knows (row of module_vardell_service).
// ServiceEvent — a known process or remote host changed state.
// DiskEvent    — a filesystem changed state; sizes in KiB, absent when unknown.
// SysStatEvent — one CPU or memory sample, of the system or of a known service.
// Services     — the services the module knows, by the name the agent gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace moduledb {

// A name of a fixed set, kept as its text so that a name from outside the set can
// still travel and be refused where it is used. The tag keeps the three kinds apart.
template <class Tag>
struct NameText {
  std::string value;

  NameText() = default;
  explicit NameText(std::string v) : value(std::move(v)) {}
  bool operator==(const NameText&) const = default;
};

using ServiceEventName = NameText<struct ServiceEventNameTag>;
using DiskEventName = NameText<struct DiskEventNameTag>;
using SysStatType = NameText<struct SysStatTypeTag>;

namespace names {
inline const ServiceEventName kNonwork{"NONWORK"};
inline const ServiceEventName kTimeout{"TIMEOUT"};
inline const ServiceEventName kRecoverWork{"RECOVER_WORK"};
inline const DiskEventName kRateExcess{"RATE_EXCESS"};
inline const DiskEventName kBackToNormal{"BACK_TO_NORMAL"};
inline const DiskEventName kMounted{"MOUNTED"};
inline const DiskEventName kUnmounted{"UNMOUNTED"};
inline const SysStatType kCpuUsage{"CPU_USAGE"};
inline const SysStatType kMainmemUsage{"MAINMEM_USAGE"};
}  // namespace names

struct Service {
  std::uint64_t Id = 0;
  std::string Label;
  bool operator==(const Service&) const = default;
};

struct ServiceEvent {
  std::uint64_t Time = 0;
  std::uint64_t ServiceId = 0;
  ServiceEventName Name;
  std::string ServiceName;  // the module's label; shown in mail, never stored
  bool operator==(const ServiceEvent&) const = default;
};

struct DiskEvent {
  std::uint64_t Time = 0;
  DiskEventName Name;
  std::string Device;
  std::optional<std::string> MountPoint;
  std::optional<std::int64_t> FsSize;
  std::optional<std::int64_t> UsedSize;
  std::optional<std::int64_t> InodesNum;
  std::optional<std::int64_t> UsedInodes;
  bool operator==(const DiskEvent&) const = default;
};

struct SysStatEvent {
  std::uint64_t Time = 0;
  SysStatType Type;
  float Value = 0;
  std::optional<std::uint64_t> ServiceId;
  bool operator==(const SysStatEvent&) const = default;
};

using Services = std::unordered_map<std::string, Service>;

}  // namespace moduledb
