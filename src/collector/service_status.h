// The line `systemctl status` shows for the collector (systemd's STATUS=), made from the facts
// it is given, so that each part of the collector adds what it knows.
//
// ServiceFacts  — what the status line tells: when a report was last accepted.
// statusText()  — the line, as in "Last report accepted 2026-12-15 14:02:07 CET" or
//                 "No report accepted yet"; times in the host's zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace collector {

struct ServiceFacts {
  std::optional<std::uint64_t> lastReport;  // seconds since 1970
};

std::string statusText(const ServiceFacts& facts);

}  // namespace collector
