#include "collector/agent_watch.h"

#include <algorithm>
#include <limits>
#include <string>

#include "alerts/alerting.h"
#include "mailer/placeholders.h"
#include "util/log.h"
#include "util/strings.h"

namespace collector {

namespace {

constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// An agent polling once a century must not wrap the deadline round into the past.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > kNever - a ? kNever : a + b; }

std::uint64_t saturatingMul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kNever / a ? kNever : a * b; }

}  // namespace

AgentWatch::AgentWatch(SilenceLimit limit, std::uint64_t startedAt) : limit_(limit), startedAt_(startedAt) {}

std::uint64_t AgentWatch::deadline() const {
  const std::uint64_t base = lastAccepted_.value_or(startedAt_);
  if (limit_.kind == SilenceLimit::Kind::Fixed) return saturatingAdd(base, limit_.seconds);
  if (!lastAccepted_) return saturatingAdd(base, kFirstReportSilence);
  const std::uint64_t polls = pollSeconds_ ? saturatingMul(kSilentPolls, *pollSeconds_) : 0;
  return saturatingAdd(base, std::max(polls, kMinSilence));
}

std::optional<AgentAlert> AgentWatch::noteAccepted(std::uint64_t now, std::optional<std::uint64_t> pollSeconds) {
  std::lock_guard lock(mu_);
  // The latest call wins, not the largest time: after the clock is set back, a report is
  // still the last one, and silence is measured from it.
  lastAccepted_ = now;
  pollSeconds_ = pollSeconds;
  recheckAt_ = 0;
  if (!alerted_) return std::nullopt;
  alerted_ = false;
  return AgentAlert{AgentAlert::Kind::Resumed, now, 0};
}

std::optional<AgentAlert> AgentWatch::check(std::uint64_t now, bool maintenanceNow) {
  std::lock_guard lock(mu_);
  if (limit_.kind == SilenceLimit::Kind::Off || alerted_) return std::nullopt;
  if (now < deadline()) return std::nullopt;
  // The installer, a backup or a package manager may stop the agent on purpose; the alert
  // waits until the work is over, and goes out then if no report came meanwhile.
  if (maintenanceNow) {
    recheckAt_ = saturatingAdd(now, std::min(kMaintenanceRecheck, shortestLimit()));
    return std::nullopt;
  }
  alerted_ = true;
  const std::uint64_t since = lastAccepted_.value_or(startedAt_);
  return AgentAlert{AgentAlert::Kind::Silent, since, now - since};
}

std::optional<std::uint64_t> AgentWatch::nextCheckAt() const {
  std::lock_guard lock(mu_);
  if (limit_.kind == SilenceLimit::Kind::Off || alerted_) return std::nullopt;
  const std::uint64_t at = std::max(deadline(), recheckAt_);
  if (at == kNever) return std::nullopt;
  return at;
}

void AgentWatch::restoreSilent() {
  std::lock_guard lock(mu_);
  alerted_ = true;
}

std::optional<std::uint64_t> AgentWatch::lastAccepted() const {
  std::lock_guard lock(mu_);
  return lastAccepted_;
}

std::optional<std::uint64_t> AgentWatch::silentFor(std::uint64_t now) const {
  std::lock_guard lock(mu_);
  if (limit_.kind == SilenceLimit::Kind::Off || now < deadline()) return std::nullopt;
  return now - lastAccepted_.value_or(startedAt_);
}

std::uint64_t AgentWatch::shortestLimit() const {
  return limit_.kind == SilenceLimit::Kind::Fixed ? std::max<std::uint64_t>(limit_.seconds, 1) : kMinSilence;
}

void sendAgentAlert(const AgentAlert& alert, alerts::Alerting& alerting) {
  const std::string since = mailer::DateTimeText(alert.since);
  if (alert.kind == AgentAlert::Kind::Silent) {
    util::log::Warn("No status report from the agent", {{"since", since}, {"seconds", alert.silentSeconds}});
    alerting.agentSilent(alert.since);
    return;
  }
  util::log::Info("Status reports resumed", {{"since", since}});
  alerting.agentResumed(alert.since);
}

}  // namespace collector
