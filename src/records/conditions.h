// What the agent's failed checks mean, in one table: report decoding (an event's id and state
// to the event's name), status reconciliation (a status's bits to the conditions that fail) and
// alerting (an event's name to the condition it opens or ends, and back) all read it.
//
// Condition     — a failed condition of a service or device (or the agent's silence), as the
//                 incident ledger keeps incidents of it.
// CheckBit      — one of the agent's event ids (a bit of a service's status): for a filesystem
//                 or for a process or host, the condition it fails while set, and the event
//                 names of its start (state 1) and end (state 0); none where the agent's event
//                 means nothing to the module.
// kCheckBits    — the table.
// Ends()        — a name that ends its condition; ClosingName(): the name an ending is stored as.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "records/records.h"

namespace moduledb {

enum class Condition { Down = 0, Released = 1, Full = 2, Unmounted = 3, Silent = 4 };

struct CheckBit {
  std::uint64_t bit = 0;
  bool filesystem = false;
  Condition condition = Condition::Down;
  // Services' events or filesystems', by `filesystem`.
  std::optional<ServiceEventName> serviceStarts, serviceEnds;
  std::optional<DiskEventName> diskStarts, diskEnds;
};

// A release from monitoring (TIMEOUT) ends only with the service's start (RECOVER_WORK, through
// its Down bits); a "does not exist" (2048) never says it ended: its end comes as the process's
// RECOVER_WORK (512).
inline const std::vector<CheckBit>& CheckBits() {
  static const std::vector<CheckBit> table = {
      {2, true, Condition::Full, {}, {}, names::kRateExcess, names::kBackToNormal},
      {512, true, Condition::Unmounted, {}, {}, names::kUnmounted, names::kMounted},
      {2048, true, Condition::Unmounted, {}, {}, names::kUnmounted, names::kMounted},
      {4, false, Condition::Released, names::kTimeout, {}, {}, {}},
      {32, false, Condition::Down, names::kNonwork, names::kRecoverWork, {}, {}},
      {512, false, Condition::Down, names::kNonwork, names::kRecoverWork, {}, {}},
      {2048, false, Condition::Down, names::kNonwork, {}, {}, {}},
  };
  return table;
}

// The first row for a bit, of services' or filesystems' checks.
inline const CheckBit* CheckBitOf(std::uint64_t bit, bool filesystem) {
  for (const CheckBit& c : CheckBits()) {
    if (c.bit == bit && c.filesystem == filesystem) return &c;
  }
  return nullptr;
}

// The condition a service's event starts or ends, and whether it starts it.
inline std::optional<std::pair<Condition, bool>> ConditionOf(const ServiceEventName& name) {
  for (const CheckBit& c : CheckBits()) {
    if (c.filesystem) continue;
    if (c.serviceStarts == name) return std::make_pair(c.condition, true);
    if (c.serviceEnds == name) return std::make_pair(c.condition, false);
  }
  return std::nullopt;
}

inline std::optional<std::pair<Condition, bool>> ConditionOf(const DiskEventName& name) {
  for (const CheckBit& c : CheckBits()) {
    if (!c.filesystem) continue;
    if (c.diskStarts == name) return std::make_pair(c.condition, true);
    if (c.diskEnds == name) return std::make_pair(c.condition, false);
  }
  return std::nullopt;
}

// The event a change of a condition is stored as, when no event of the agent's said it (a
// change found from the statuses): the first row's names for the condition.
inline std::optional<ServiceEventName> ServiceEventFor(Condition condition, bool starts) {
  for (const CheckBit& c : CheckBits()) {
    if (c.filesystem || c.condition != condition) continue;
    if (starts ? c.serviceStarts : c.serviceEnds) return starts ? c.serviceStarts : c.serviceEnds;
  }
  // A release ends with the service's start.
  return starts ? std::nullopt : std::optional(names::kRecoverWork);
}

inline std::optional<DiskEventName> DiskEventFor(Condition condition, bool starts) {
  for (const CheckBit& c : CheckBits()) {
    if (!c.filesystem || c.condition != condition) continue;
    return starts ? c.diskStarts : c.diskEnds;
  }
  return std::nullopt;
}

// The conditions a status's bits fail, each once, in the table's order.
inline std::vector<Condition> FailingConditions(std::int64_t status, bool filesystem) {
  std::vector<Condition> out;
  for (const CheckBit& c : CheckBits()) {
    if (c.filesystem != filesystem || (static_cast<std::uint64_t>(status) & c.bit) == 0) continue;
    bool seen = false;
    for (const Condition o : out) seen = seen || o == c.condition;
    if (!seen) out.push_back(c.condition);
  }
  return out;
}

}  // namespace moduledb
