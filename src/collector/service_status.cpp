/*
 * Builds the status line from a report part that is always present and a mail part added only when
 * the count is known.
 */
#include "collector/service_status.h"

#include <fmt/format.h>

#include "util/time.h"

namespace collector {

std::string statusText(const ServiceFacts& facts) {
  std::string text = "No report accepted yet";
  if (facts.lastReport) {
    const util::LocalTime t = util::ToLocal(static_cast<std::int64_t>(*facts.lastReport));
    text = fmt::format("Last report accepted {:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year, t.month, t.day, t.hour,
                       t.minute, t.second, t.zone);
  }
  if (facts.mailsWaiting) {
    const std::size_t n = *facts.mailsWaiting;
    // An unset count adds nothing, while 0 is said in words; only 1 drops the plural "s".
    text += n == 0 ? "; no alert mail waiting" : fmt::format("; {} alert mail{} waiting", n, n == 1 ? "" : "s");
  }
  return text;
}

}  // namespace collector
