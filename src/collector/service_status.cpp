#include "collector/service_status.h"

#include <fmt/format.h>

#include "util/time.h"

namespace collector {

std::string statusText(const ServiceFacts& facts) {
  if (!facts.lastReport) return "No report accepted yet";
  const util::LocalTime t = util::ToLocal(static_cast<std::int64_t>(*facts.lastReport));
  return fmt::format("Last report accepted {:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour,
                     t.minute, t.second, t.zone);
}

}  // namespace collector
