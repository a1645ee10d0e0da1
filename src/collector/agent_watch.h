// Watching the Monit agent for silence. The agent posts a report every poll cycle; when none
// has been accepted for too long the operator gets one mail, and one more when reports are
// accepted again. Nothing here reads the clock or probes the host: times and the maintenance
// answer are handed in, so the event loop decides when to look.
//
// SilenceLimit             — how long the agent may stay quiet: the default limits, one fixed
//                            limit, or no silence alerts at all.
// AgentAlert               — a mail that is due: the agent fell silent, or reports again.
// AgentWatch::noteAccepted() — a report was answered 200 at `now`; gives the recovery alert
//                            when a silence alert went out before it, else nothing.
// AgentWatch::check()      — at `now`: the silence alert once the limit has passed, unless
//                            maintenance is under way (then it is looked at again later).
// AgentWatch::nextCheckAt()— when check() may next have something to do; none while it can't
//                            (alerts off, or the silence already alerted).
// AgentWatch::restoreSilent() — at start-up, when the incident ledger holds the agent's silence
//                            open from an earlier run: the next accepted report resumes it.
// AgentWatch::lastAccepted() — when the last report was accepted (none since the start): the
//                            one home of that time, for trelvikctl status too.
// AgentWatch::off()        — whether silence alerts are off altogether.
// AgentWatch::shortestLimit() — the shortest silence that can alert: how often to look while
//                            an alert is out and a report may set a new deadline any time.
// sendAgentAlert()         — logs an alert and queues its mail for every mail server.
//
// The default limits: no report for three poll intervals of the last accepted report, but
// at least kMinSilence; before the first report after start-up, kFirstReportSilence.
// All members of AgentWatch are safe to call from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "control/settings.h"
#include "moduledb/moduledb.h"

namespace collector {

inline constexpr std::uint64_t kFirstReportSilence = 900;
inline constexpr std::uint64_t kMinSilence = 300;
inline constexpr std::uint64_t kSilentPolls = 3;
// While maintenance holds back a due alert, how long until it is looked at again.
inline constexpr std::uint64_t kMaintenanceRecheck = 60;

// The limit agent_silence_seconds sets (control/settings.h).
using SilenceLimit = control::SilenceLimit;

struct AgentAlert {
  enum class Kind { Silent, Resumed };
  Kind kind = Kind::Silent;
  // Silent: the last accepted report, or the start when none came. Resumed: the report that
  // ended the silence.
  std::uint64_t since = 0;
  std::uint64_t silentSeconds = 0;  // Silent only
  bool operator==(const AgentAlert&) const = default;
};

}  // namespace collector
namespace alerts {
class Alerting;
}  // namespace alerts
namespace collector {

class AgentWatch {
 public:
  AgentWatch(SilenceLimit limit, std::uint64_t startedAt);
  AgentWatch(const AgentWatch&) = delete;
  AgentWatch& operator=(const AgentWatch&) = delete;

  std::optional<AgentAlert> noteAccepted(std::uint64_t now, std::optional<std::uint64_t> pollSeconds);
  std::optional<AgentAlert> check(std::uint64_t now, bool maintenanceNow);
  std::optional<std::uint64_t> nextCheckAt() const;
  void restoreSilent();
  std::optional<std::uint64_t> lastAccepted() const;
  // How long no report has come, once that is past the limit (the heartbeat's health); nothing
  // while within it, or with the silence alert off.
  std::optional<std::uint64_t> silentFor(std::uint64_t now) const;
  bool off() const { return limit_.kind == SilenceLimit::Kind::Off; }
  std::uint64_t shortestLimit() const;

 private:
  std::uint64_t deadline() const;

  const SilenceLimit limit_;
  const std::uint64_t startedAt_;
  mutable std::mutex mu_;
  std::optional<std::uint64_t> lastAccepted_;
  std::optional<std::uint64_t> pollSeconds_;  // of the last accepted report
  std::uint64_t recheckAt_ = 0;               // when to look again after maintenance held the alert back
  bool alerted_ = false;                      // a silence alert went out; no report since
};

void sendAgentAlert(const AgentAlert& alert, alerts::Alerting& alerting);

}  // namespace collector
