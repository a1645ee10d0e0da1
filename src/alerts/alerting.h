// Alerting: the alert pipeline, what stands between a parsed report and the outbox (its stages
// in order: ARCHITECTURE.md, "The alert pipeline"). Each report's event is stored as a row and,
// as the incident ledger (alerts/ledger.h) decides, mailed, held or
// passed over; each report's statuses are held against the ledger, and a change that no
// event reported is stored and mailed as if its event had come; every mail passes the burst
// limit. A task on the event loop asks the ledger every few seconds what is due (a flapping
// service that settled, a reminder, a digest) and mails it.
//
// Alerting::New()       — restores the ledger from the state file, whose tables it shares with
//                         the outbox (the courier's Commit and ReadStore); a ledger file of an
//                         earlier release is moved into it first. Without a state file the ledger
//                         lives in memory (ERROR) and is written whole once there is one.
// Alerting::takeReport()— one report's events and statuses: rows into the module database,
//                         mails into the outbox. On the report's worker; reports take turns.
// Alerting::agentSilent(), agentResumed() — the agent watch's mails, through the same limit;
//                         agentSilentOpen(): whether the ledger holds the agent's silence open
//                         (from an earlier run: the watch is told at start-up, and resumes it).
// Alerting::tick()      — what is due now.
// Alerting::mute(), unmute(), mutes() — the operator's mutes (trelvikctl): while one lasts,
//                         mails about its name are held (recorded as held, the latest per service
//                         and condition); at its end, by time or by unmute, each held service or
//                         device whose state differs from what its recipient was last told is
//                         mailed then: a recovery too. Logged at INFO when set and ended.
// Alerting::resolve()    — closes a name's open incidents by hand, with one mail for each.
// Alerting::ack()        — no reminders of a name's incidents until they close or the ack ends.
// Alerting::openIncidents() — the incidents open now, for the status line and the operator.
// Clock                  — the wall clock and a clock that never steps, both in milliseconds; a
//                         difference between their advances is a step of the wall clock, and
//                         the ledger's windows are moved by it (WARN "The wall clock stepped").
// kTickEvery            — how often tick() runs.
// LedgerTables()        — the ledger's tables, for Courier::New: the state file holds both.
//
// Once across a crash. An event's replay key, the incidents it changed (held mails included)
// and the mails it queued are one transaction of the state file, synced once, before the agent
// hears 200. The module's row commits on its own, before: the key is first marked pending
// (unsynced), so that the agent's resend after a crash between the two finds the row stored
// and does not store it twice, and is never dropped as a replay of itself.
//
// Threads. An incident's first mail gets a Message-ID made here and kept with the incident;
// every later mail about it answers that one (mailer::Thread), so that a mail client shows one
// thread per incident, and every mail says its host, service, state and incident.
//
// Mapping, by the one table of the agent's checks (records/conditions.h). A service event opens
// or closes a condition of its agent name: NONWORK opens "down", TIMEOUT "released from
// monitoring", RECOVER_WORK closes both. A disk event does so for its device:
// RATE_EXCESS/BACK_TO_NORMAL "over its threshold", UNMOUNTED/MOUNTED "unmounted". A status
// maps its failed-check bits the same way: 4 released, 32/512/2048 down; for a filesystem 2
// over its threshold, 512/2048 unmounted; status 0 closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "alerts/ledger.h"
#include "alerts/ledger_file.h"
#include "mailer/courier.h"
#include "mailer/mailer.h"
#include "mmonit/mmonit.h"
#include "moduledb/moduledb.h"

namespace alerts {

inline constexpr std::chrono::seconds kTickEvery{5};

// The ledger's tables, for the courier to keep in the outbox's file.
mailer::OtherTables LedgerTables();

struct Clock {
  std::function<std::int64_t()> wallMs;
  std::function<std::int64_t()> steadyMs;
  static Clock System();
};

// One alert as the fleet's Alertmanager is told of it: an open incident, or a service or device
// flapping. `alertname` by condition (ServiceDown, ServiceReleased, DiskFull, DiskUnmounted,
// AgentSilent, Flapping); `severity` critical or warning; whether a mute holds its mails and an
// ack its reminders; the subject and body of the mail that opened it.
struct FleetAlert {
  alerts::Key key;
  std::string alertname;
  std::string severity;
  std::uint64_t since = 0;
  bool muted = false;
  bool acked = false;
  std::string subject;
  std::string body;
  bool operator==(const FleetAlert&) const = default;
};

// When the change a mail tells happened (the agent's time) and, for an ending, since when its
// incident had been open (0: not known): what a digest line of it shows.
struct ChangeTimes {
  std::uint64_t happened = 0;
  std::uint64_t since = 0;
};

class Alerting {
 public:
  static std::unique_ptr<Alerting> New(const mailer::Mailer& mailer, mailer::Courier& courier,
                                       const mmonit::Reader& reader, alerts::Policy policy,
                                       const std::string& oldLedgerPath, Clock clock = Clock::System());
  Alerting(const Alerting&) = delete;
  Alerting& operator=(const Alerting&) = delete;

  void takeReport(const mmonit::Events& events, moduledb::Db& db);
  void agentSilent(std::uint64_t since);
  void agentResumed(std::uint64_t since);
  void tick();
  void mute(alerts::Mute m);
  bool unmute(const std::string& name);
  std::vector<alerts::Mute> mutes();
  std::size_t resolve(const std::string& name, const std::string& reason);
  std::size_t ack(const std::string& name, std::uint64_t seconds);
  std::vector<alerts::Incident> openIncidents();
  std::vector<FleetAlert> fleetAlerts();
  bool agentSilentOpen();

 private:
  using States = std::vector<std::pair<alerts::Condition, bool>>;  // conditions a mail tells: open or not

  Alerting(const mailer::Mailer& mailer, mailer::Courier& courier, const mmonit::Reader& reader, alerts::Policy policy,
           Clock clock);
  std::uint64_t now();
  void moveOldLedger(const std::string& path);
  alerts::ReplayMark replayMark(const std::string& key);
  void markPending(const std::string& key, std::uint64_t now);
  void queue(mailer::Alert::Kind kind, util::Result<mailer::Alert> alert);
  void handle(const alerts::Change& change, util::Result<mailer::Alert> alert, std::string_view name, std::uint64_t now,
              std::optional<alerts::Condition> alsoCloses = std::nullopt);
  void post(const mailer::Alert& alert, const alerts::Key& key, std::uint64_t now, const States& states = {},
            ChangeTimes times = {});
  mailer::Digest digestOf(const alerts::Burst& burst, std::uint64_t now) const;
  void releaseHeld(std::uint64_t now);
  void closeWithout(const std::vector<alerts::Incident>& closed, std::uint64_t now, const std::string& reason,
                    bool byHand);
  void reconcile(const mmonit::Events& events, moduledb::Db& db, std::uint64_t now);
  void sweep(const mmonit::Events& events, std::uint64_t now);
  void persist();
  std::string label(const alerts::Key& key) const;

  const mailer::Mailer& mailer_;
  mailer::Courier& courier_;
  const mmonit::Reader& reader_;
  const Clock clock_;
  std::mutex mu_;
  std::int64_t lastWallMs_ = 0;  // the clocks at the last reading; 0: none yet
  std::int64_t lastSteadyMs_ = 0;
  alerts::Ledger ledger_;
  std::uint64_t epoch_ = 0;                                    // the state file last written (Courier::Commit)
  std::vector<mailer::Alert> pending_;                         // queued by this step, committed by persist()
  std::optional<std::string> pendingKey_;                      // this step's event, handled by persist()
  std::unordered_map<std::string, std::uint64_t> memoryKeys_;  // replay keys the file could not take
  bool writeFailing_ = false;
  std::uint64_t lastPrune_ = 0;
};

}  // namespace alerts
