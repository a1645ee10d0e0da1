// The line `systemctl status` shows for the collector (systemd's STATUS=), made from the facts
// it is given, so that each part of the collector adds what it knows.
//
// ServiceFacts  — what the status line tells: when a report was last accepted, and how many
//                 alert mails wait in the outbox (when it can tell).
// statusText()  — the line, as in "Last report accepted 2026-12-15 14:02:07 CET; 2 alert mails
//                 waiting" or "No report accepted yet; no alert mail waiting"; times in the
//                 host's zone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace collector {

struct ServiceFacts {
  std::optional<std::uint64_t> lastReport = std::nullopt;  // seconds since 1970
  std::optional<std::size_t> mailsWaiting = std::nullopt;
};

std::string statusText(const ServiceFacts& facts);

}  // namespace collector
