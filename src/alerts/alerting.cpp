#include "alerts/alerting.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "alerts/ledger_file.h"
#include "mailer/placeholders.h"
#include "util/file_id.h"
#include "util/log.h"
#include "util/sys.h"
#include "util/time.h"

namespace alerts {

namespace {

using alerts::Change;
using alerts::Condition;
using alerts::Key;
using alerts::Kind;
namespace names = moduledb::names;

// How long an event's key is kept to recognise its replay: the agent's queue holds events
// across its own restarts, for as long as the collector is away.
constexpr std::uint64_t kReplayHorizon = 7 * 24 * 3600;
constexpr std::uint64_t kPruneEvery = 3600;

const Key kAgent{Kind::Agent, ""};

// An event's change, by the table of the agent's checks (records/conditions.h).
std::optional<Change> changeOf(const moduledb::ServiceEventName& name, const std::string& service, std::uint64_t at) {
  const auto c = moduledb::ConditionOf(name);
  if (!c) return std::nullopt;
  return Change{Key{Kind::Service, service}, c->first, c->second, at};
}

std::optional<Change> changeOf(const moduledb::DiskEvent& e) {
  const auto c = moduledb::ConditionOf(e.Name);
  if (!c) return std::nullopt;
  return Change{Key{Kind::Disk, e.Device}, c->first, c->second, e.Time};
}

// The event a change found from the status stands for.
moduledb::ServiceEventName serviceEventFor(const Change& c) {
  return moduledb::ServiceEventFor(c.condition, c.opens).value_or(names::kRecoverWork);
}

moduledb::DiskEventName diskEventFor(const Change& c) {
  return moduledb::DiskEventFor(c.condition, c.opens).value_or(names::kMounted);
}

// The one word a mail's X-Trelvik-State gives for a change.
std::string stateWord(Condition c, bool opens) {
  switch (c) {
    case Condition::Down: return opens ? "down" : "up";
    case Condition::Released: return opens ? "released" : "up";
    case Condition::Full: return opens ? "full" : "freed";
    case Condition::Unmounted: return opens ? "unmounted" : "mounted";
    case Condition::Silent: return opens ? "silent" : "resumed";
  }
  return opens ? "down" : "up";
}

// An incident's stable id: the left side of its first mail's Message-ID.
std::string incidentId(std::string_view messageId) {
  if (messageId.starts_with('<')) messageId.remove_prefix(1);
  return std::string(messageId.substr(0, messageId.find('@')));
}

std::string serviceOf(const Key& key) { return key.kind == Kind::Agent ? std::string() : key.name; }

// A mail that opens a thread (its Message-ID given), or one that follows the thread of
// `first`: one thread per incident in every mail client, across restarts.
mailer::Thread opening(const std::string& messageId, const Key& key, std::string state) {
  return mailer::Thread{messageId, {}, serviceOf(key), std::move(state), incidentId(messageId)};
}

mailer::Thread following(const std::string& first, const Key& key, std::string state) {
  return mailer::Thread{{}, first, serviceOf(key), std::move(state), incidentId(first)};
}

// A held mail, as it is sent once the hold that kept it ends.
mailer::Alert alertOf(const alerts::HeldChange& h) {
  mailer::Alert a;
  a.kind = h.key.kind == Kind::Disk      ? mailer::Alert::Kind::Disk
           : h.key.kind == Kind::Service ? mailer::Alert::Kind::Service
                                         : mailer::Alert::Kind::AgentSilent;
  a.subject = h.subject;
  a.body = h.body;
  a.thread = mailer::Thread{h.messageId, h.inReplyTo, serviceOf(h.key),
                            h.state.empty() ? stateWord(h.condition, h.opens) : h.state,
                            incidentId(h.messageId.empty() ? h.inReplyTo : h.messageId)};
  return a;
}

// A step of the wall clock smaller than this is the two clocks' reading apart, not a step.
constexpr std::int64_t kStepToleranceMs = 2000;

std::int64_t msSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

mailer::OtherTables LedgerTables() { return {alerts::kLedgerSchema, alerts::UpgradeLedgerTables}; }

Clock Clock::System() {
  return Clock{[] { return msSinceEpoch(std::chrono::system_clock::now()); },
               [] {
                 return std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                     .count();
               }};
}

Alerting::Alerting(const mailer::Mailer& mailer, mailer::Courier& courier, const mmonit::Reader& reader,
                   alerts::Policy policy, Clock clock)
    : mailer_(mailer), courier_(courier), reader_(reader), clock_(std::move(clock)), ledger_(policy) {}

std::unique_ptr<Alerting> Alerting::New(const mailer::Mailer& mailer, mailer::Courier& courier,
                                        const mmonit::Reader& reader, alerts::Policy policy,
                                        const std::string& oldLedgerPath, Clock clock) {
  std::unique_ptr<Alerting> a(new Alerting(mailer, courier, reader, policy, std::move(clock)));
  a->moveOldLedger(oldLedgerPath);
  std::optional<alerts::LedgerState> loaded;
  const util::Status read = courier.ReadStore([&](const sqlite::Database& db, std::uint64_t epoch) -> util::Status {
    TRY(alerts::LedgerState state, alerts::LoadLedger(db));
    loaded = std::move(state);
    a->epoch_ = epoch;
    return {};
  });
  if (!read) {
    // The courier has said why it has no file; the ledger lives in memory until it has one.
    util::log::Error("Failed to open the incident ledger", {{"error", read.error()}});
    return a;
  }
  a->ledger_.restore(std::move(*loaded));
  return a;
}

// An earlier release kept the ledger in a file of its own: what it holds moves into the state
// file (one transaction, beside a mute trelvikctl may have written there), and the old file
// goes. A move cut short between the two is made again at the next start, to the same rows.
void Alerting::moveOldLedger(const std::string& path) {
  const auto there = util::FileIdOf(path);
  if (there && !*there) return;  // none: nothing to move (and none is made)
  // Opened as the ledger's tables are: brought up to date (the columns and tables this release
  // added), so that one reading serves every release's file; it goes once moved.
  auto old = alerts::LedgerFile::open(path);
  if (!old) {
    util::log::Error("Failed to move the old incident ledger", {{"path", path}, {"error", old.error()}});
    return;
  }
  if (old->movedAsideTo) {
    // Damaged: set aside as the state file would be; what it held is lost to the move.
    util::log::Error("Failed to move the old incident ledger",
                     {{"path", path}, {"error", *old->damage}, {"moved_to", *old->movedAsideTo}});
  }
  auto state = old->file->load();
  auto keys = alerts::ReplayKeys(old->file->database());
  old->file.reset();
  if (!state || !keys) {
    util::log::Error("Failed to move the old incident ledger",
                     {{"path", path}, {"error", !state ? state.error() : keys.error()}});
    return;
  }
  alerts::Ledger moved;
  moved.restore(std::move(*state));
  const util::Status written = courier_.Commit({}, [&](const sqlite::Database& db, std::uint64_t) -> util::Status {
    alerts::Writes all = moved.snapshot();
    all.replaceAll = false;
    TRY_STATUS(alerts::WriteLedger(db, all));
    for (const auto& [key, seen] : *keys) {
      TRY_STATUS(alerts::MarkReplay(db, key, seen, alerts::ReplayMark::Done));
    }
    return {};
  });
  if (!written) {
    util::log::Error("Failed to move the old incident ledger", {{"path", path}, {"error", written.error()}});
    return;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) (void)util::sys::RemoveFile(path + suffix);
  util::log::Info("Moved the incident ledger into the state file", {{"path", path}});
}

// What a burst window held, summed up for the digest: first what is still wrong now (every open
// incident its recipient was told of, in a mail or in this digest, oldest first; not one a mute or
// flapping holds back); then each outage that began and ended
// within the window, or ended in it after its start was mailed, paired by name and condition;
// then, by subject, every held mail that neither tells (a flapping mail, a start whose end is
// not known). Under mu_.
mailer::Digest Alerting::digestOf(const alerts::Burst& burst, std::uint64_t now) const {
  mailer::Digest d;
  d.alerts = burst.held.size();
  d.first = burst.held.empty() ? now : burst.held.front().at;
  std::vector<alerts::Incident> open = ledger_.openIncidents();
  std::stable_sort(open.begin(), open.end(), [](const auto& a, const auto& b) { return a.since < b.since; });
  for (const alerts::Incident& i : open) {
    if (!ledger_.toldOpen(i.key, i.condition)) continue;  // held by a mute or flapping: not told
    d.stillWrong.push_back(mailer::Digest::StillWrong{label(i.key), i.condition, i.since});
  }
  std::map<alerts::StateKey, std::uint64_t> began;  // held starts not yet paired with their end
  std::vector<const alerts::HeldMail*> unpaired;
  for (const alerts::HeldMail& h : burst.held) {
    if (!h.condition) {
      unpaired.push_back(&h);
      continue;
    }
    const alerts::StateKey sk{h.key, *h.condition};
    if (h.opens) {
      if (began.contains(sk)) unpaired.push_back(&h);  // a second start without an end between
      began[sk] = h.happened;
      continue;
    }
    const auto it = began.find(sk);
    const std::uint64_t from = it != began.end() ? it->second : h.since;
    if (it != began.end()) began.erase(it);
    if (from == 0) {
      unpaired.push_back(&h);
      continue;
    }
    d.cameAndWent.push_back(mailer::Digest::Outage{label(h.key), *h.condition, from, h.happened});
  }
  // A start still open is told in the first part; one that closed without its end here (no
  // longer monitored, resolved by hand) by its subject.
  for (const alerts::HeldMail& h : burst.held) {
    if (h.condition && h.opens && began.contains({h.key, *h.condition}) && began[{h.key, *h.condition}] == h.happened &&
        !ledger_.open(h.key, *h.condition)) {
      unpaired.push_back(&h);
    }
  }
  std::stable_sort(unpaired.begin(), unpaired.end(), [](const auto* a, const auto* b) { return a->at < b->at; });
  for (const alerts::HeldMail* h : unpaired) d.others.push_back(mailer::HeldAlert{h->at, h->subject});
  return d;
}

std::string Alerting::label(const Key& key) const {
  if (key.kind == Kind::Service) {
    const auto& known = reader_.knownServices();
    if (const auto it = known.find(key.name); it != known.end()) return it->second.Label;
  }
  return key.name;
}

// The wall clock now, in seconds. Under mu_. Its windows are the ledger's, measured on the wall
// clock; a step of it (an NTP step, a wrong `date`) is seen as a difference from the clock that
// never steps, and moves them by as much, so that none is stretched or cut short by it.
std::uint64_t Alerting::now() {
  const std::int64_t wall = clock_.wallMs();
  const std::int64_t steady = clock_.steadyMs();
  if (lastSteadyMs_ != 0) {
    const std::int64_t step = (wall - lastWallMs_) - (steady - lastSteadyMs_);
    if (step > kStepToleranceMs || step < -kStepToleranceMs) {
      const std::int64_t seconds = step / 1000;
      util::log::Warn("The wall clock stepped", {{"seconds", seconds}});
      ledger_.rebase(seconds);
    }
  } else if (const auto latest = static_cast<std::int64_t>(ledger_.latestStart()); latest > wall / 1000 + 2) {
    // The first reading of this run: a window that began later than now began before the clock
    // went back, while the collector was away (a step forward then is not seen).
    const std::int64_t seconds = wall / 1000 - latest;
    util::log::Warn("The wall clock stepped", {{"seconds", seconds}});
    ledger_.rebase(seconds);
  }
  lastWallMs_ = wall;
  lastSteadyMs_ = steady == 0 ? 1 : steady;
  return wall > 0 ? static_cast<std::uint64_t>(wall / 1000) : 0;
}

// What the store knows of an event's key: handled (a replay of it), cut short by a crash
// (its row perhaps stored), or new. A store that can't be read is no proof of a replay.
alerts::ReplayMark Alerting::replayMark(const std::string& key) {
  // Keys the file could not take are remembered here instead.
  if (memoryKeys_.contains(key)) return alerts::ReplayMark::Done;
  alerts::ReplayMark mark = alerts::ReplayMark::New;
  (void)courier_.ReadStore([&](const sqlite::Database& db, std::uint64_t) -> util::Status {
    TRY(mark, alerts::ReplayMarkOf(db, key));
    return {};
  });
  return mark;
}

// One mail about a key, and the states it tells of the key's conditions. A mute holds it: the
// ledger records it as held, and its state is told when the mute ends if it is still news then.
// Otherwise its states are what the recipient has been told, whether it goes now or in the
// digest.
void Alerting::post(const mailer::Alert& alert, const Key& key, std::uint64_t now, const States& states,
                    ChangeTimes times) {
  if (ledger_.muted(key, now)) {
    for (const auto& [c, opens] : states) {
      ledger_.hold(alerts::HeldChange{key, c, opens, now, alert.subject, alert.body, alert.thread.messageId,
                                      alert.thread.inReplyTo, alert.thread.state});
    }
    util::log::Info("Alert held by a mute", {{"subject", alert.subject}});
    return;
  }
  // A state its recipient has already (a recovery that comes after its hold ended but before
  // the hold's end was seen, say) is not news: no second "up" or "down" in a row.
  const bool news = states.empty() || std::any_of(states.begin(), states.end(), [&](const auto& s) {
                      return s.second ? !ledger_.toldOpen(key, s.first) : !ledger_.toldOver(key, s.first);
                    });
  for (const auto& [c, opens] : states) ledger_.told(key, c, opens);
  if (!news) {
    util::log::Info("Not mailed: its recipient was told so already", {{"subject", alert.subject}});
    return;
  }
  alerts::HeldMail mail{now, alert.subject};
  if (!states.empty()) {
    mail.key = key;
    mail.condition = states.front().first;
    mail.opens = states.front().second;
    mail.happened = times.happened != 0 ? times.happened : now;
    mail.since = times.since;
  }
  if (ledger_.admit(std::move(mail))) {
    pending_.push_back(alert);
    return;
  }
  util::log::Info("Alert held for the digest", {{"subject", alert.subject}});
}

void Alerting::handle(const Change& change, util::Result<mailer::Alert> alert, std::string_view name, std::uint64_t now,
                      std::optional<Condition> alsoCloses) {
  if (!alert) {
    util::log::Error(mailer::failureMessage(change.key.kind == Kind::Disk ? mailer::Alert::Kind::Disk
                                                                          : mailer::Alert::Kind::Service),
                     {{"error", alert.error()}});
    return;
  }
  // The thread a closing mail follows: that of the incident it ends (or of the release a start
  // ends with it).
  std::string thread;
  std::optional<alerts::Incident> ends = ledger_.open(change.key, change.condition);
  if (ends) thread = ends->thread;
  if (const auto also = alsoCloses ? ledger_.open(change.key, *alsoCloses) : std::nullopt; thread.empty() && also) {
    thread = also->thread;
    ends = also;
  }
  const alerts::Verdict v = ledger_.apply(change, alert->subject, now, alert->body);
  States states{{change.condition, change.opens}};
  if (alsoCloses) {
    // Told of only when there was something to end: a start ends no release that never began.
    const bool was = ledger_.open(change.key, *alsoCloses).has_value() || ledger_.toldOpen(change.key, *alsoCloses);
    ledger_.close(change.key, *alsoCloses);
    if (was) states.emplace_back(*alsoCloses, false);
  }
  switch (v.mail) {
    case alerts::Verdict::Mail::Now:
      if (change.opens) {
        const std::string id = mailer_.newMessageId(now);
        ledger_.setThread(change.key, change.condition, id);
        alert->thread = opening(id, change.key, stateWord(change.condition, true));
      } else {
        alert->thread = following(thread, change.key, stateWord(change.condition, false));
        // How long it lasted, by the agent's times of its start and its end.
        if (ends) alert->body += "\r\n" + mailer_.closingLine(ends->condition, ends->since, change.at);
      }
      post(*alert, change.key, now, states, ChangeTimes{change.at, ends ? ends->since : 0});
      return;
    case alerts::Verdict::Mail::AlreadyOpen:
      util::log::Info("Not mailed again: the incident is open", {{"name", std::string(name)},
                                                                 {"condition", alerts::conditionName(change.condition)},
                                                                 {"since", mailer::DateTimeText(v.openSince)}});
      return;
    case alerts::Verdict::Mail::AlreadyOver:
      util::log::Info("Not mailed again: its recipient was told it is over",
                      {{"name", std::string(name)}, {"condition", alerts::conditionName(change.condition)}});
      return;
    case alerts::Verdict::Mail::Flapping:
      util::log::Info("Flapping: alerts held until it is stable",
                      {{"name", std::string(name)}, {"changes", v.changes}});
      {
        mailer::Alert flapping = mailer_.flappingAlert(label(change.key), v.changes, ledger_.policy().flapSeconds, now);
        const std::string id = mailer_.newMessageId(now);
        ledger_.setFlapThread(change.key, id);
        flapping.thread = opening(id, change.key, "flapping");
        post(flapping, change.key, now);
      }
      return;
    case alerts::Verdict::Mail::HeldWhileFlapping:
      util::log::Debug("Held while flapping", {{"subject", alert->subject}});
      return;
  }
}

void Alerting::takeReport(const mmonit::Events& events, moduledb::Db& db) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  const bool hasEvent = events.disk || events.service;
  std::optional<std::string> key;
  alerts::ReplayMark mark = alerts::ReplayMark::New;
  if (hasEvent && events.origin) {
    const mmonit::EventOrigin& o = *events.origin;
    key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", o.monitId, o.service, o.id, o.state, o.collectedSec,
                      o.collectedUsec);
    mark = replayMark(*key);
  }
  if (mark == alerts::ReplayMark::Done) {
    const mmonit::EventOrigin& o = *events.origin;
    util::log::Info("Dropped a replayed event",
                    {{"service", o.service},
                     {"event", events.disk ? events.disk->Name.value : events.service->Name.value},
                     {"collected", fmt::format("{}.{:06}", o.collectedSec, o.collectedUsec)}});
  } else if (hasEvent) {
    if (key) {
      pendingKey_ = *key;
      // Marked before the row goes to the module's database, which commits on its own: a crash
      // between the two leaves the mark, and the agent's resend then finds the row there.
      if (mark == alerts::ReplayMark::New) markPending(*key, now);
    }
    const bool resent = mark == alerts::ReplayMark::Pending;
    // Each step runs whatever the one before it gave: a failed store still queues the alert.
    if (events.disk) {
      if (!(resent && db.HasDiskEvent(*events.disk).value_or(false))) {
        if (auto s = db.SaveDiskEvent(*events.disk); !s)
          util::log::Error("Failed to store disk event", {{"error", s.error()}});
      }
      if (const auto change = changeOf(*events.disk)) {
        handle(*change, mailer_.diskAlert(*events.disk), events.disk->Device, now);
      } else {
        queue(mailer::Alert::Kind::Disk, mailer_.diskAlert(*events.disk));
      }
    }
    if (events.service) {
      const moduledb::ServiceEvent& e = *events.service;
      if (!(resent && db.HasServiceEvent(e).value_or(false))) {
        if (auto s = db.SaveServiceEvent(e); !s)
          util::log::Error("Failed to store service event", {{"error", s.error()}});
      }
      const std::string service = events.origin ? events.origin->service : e.ServiceName;
      if (const auto change = changeOf(e.Name, service, e.Time)) {
        // A start ends a release from monitoring too; its one mail tells of both.
        handle(*change, mailer_.serviceAlert(e), service, now,
               change->opens ? std::nullopt : std::optional<Condition>(Condition::Released));
      } else {
        queue(mailer::Alert::Kind::Service, mailer_.serviceAlert(e));
      }
    }
  }
  // A replayed report's statuses are as old as its event: held against the ledger now, they
  // would undo what newer reports said.
  if (mark != alerts::ReplayMark::Done) {
    reconcile(events, db, now);
    sweep(events, now);
  }
  persist();
}

// The services and devices this report shows as watched: an open incident of one missing from
// three such reports in a row closes, mailed as no longer monitored. Only a report with
// statuses counts; each lists every service the agent has.
void Alerting::sweep(const mmonit::Events& events, std::uint64_t now) {
  if (events.statuses.empty()) return;
  std::vector<Key> watched;
  watched.reserve(events.statuses.size());
  for (const mmonit::ServiceStatus& s : events.statuses) {
    if (s.monitor == 0) continue;  // left alone by the agent
    if (s.type == mmonit::kTypeFilesystem) {
      watched.push_back(Key{Kind::Disk, mmonit::deviceKey(s.name)});
    } else if (s.known) {
      watched.push_back(Key{Kind::Service, s.name});
    }
  }
  const std::vector<alerts::Incident> closed = ledger_.sweep(watched);
  if (!closed.empty()) closeWithout(closed, now, {}, false);
}

// Incidents closed without their recovery: one mail per service or device, to whoever was
// told it was open (held by a mute like any other; nothing if the opening was never told).
void Alerting::closeWithout(const std::vector<alerts::Incident>& closed, std::uint64_t now, const std::string& reason,
                            bool byHand) {
  for (std::size_t i = 0; i < closed.size();) {
    const Key key = closed[i].key;
    States states;
    bool told = false;
    const alerts::Incident& first = closed[i];
    for (; i < closed.size() && closed[i].key == key; ++i) {
      states.emplace_back(closed[i].condition, false);
      told = told || ledger_.toldOpen(key, closed[i].condition);
    }
    util::log::Info(byHand ? "Incident resolved by hand" : "Incident closed: no longer monitored",
                    {{"name", key.name}, {"since", mailer::DateTimeText(first.since)}});
    mailer::Alert closing = byHand ? mailer_.resolvedAlert(first.subject, reason, now)
                                   : mailer_.unmonitoredAlert(label(key), first.subject, now);
    closing.thread = following(first.thread, key, byHand ? "resolved" : "unmonitored");
    closing.body += "\r\n" + mailer_.closingLine(first.condition, first.since, now);
    // A flapping key's settling mail tells the state of its last alert: this is it.
    ledger_.noteLastSubject(key, closing.subject);
    if (!told && !ledger_.muted(key, now)) {
      for (const auto& [c, opens] : states) ledger_.told(key, c, false);
      continue;
    }
    post(closing, key, now, states, ChangeTimes{now, first.since});
  }
}

// What the holds that ended kept back and is still news: one mail each, through the burst
// limit. A start that ended a down and a release was held once for each: it goes once.
void Alerting::releaseHeld(std::uint64_t now) {
  const Key* lastKey = nullptr;
  std::string lastSubject;
  const std::vector<alerts::HeldChange> released = ledger_.release(now);
  for (const alerts::HeldChange& h : released) {
    if (lastKey != nullptr && *lastKey == h.key && lastSubject == h.subject) continue;
    util::log::Info("Held alert released", {{"subject", h.subject}});
    post(alertOf(h), h.key, now);
    lastKey = &h.key;
    lastSubject = h.subject;
  }
}

// Each monitored service's status against the ledger; what two reports in a row say that no
// event did is stored and mailed as its event would have been. The maintenance probe runs
// only once a disagreement is to be acted on: a quiet report costs nothing more.
void Alerting::reconcile(const mmonit::Events& events, moduledb::Db& db, std::uint64_t now) {
  bool probed = false;
  bool maintenance = false;
  for (const mmonit::ServiceStatus& s : events.statuses) {
    if (s.monitor != 1) continue;  // unmonitored or initialising: its status means nothing yet
    const bool disk = s.type == mmonit::kTypeFilesystem;
    if (!disk && !s.known) continue;
    const std::vector<Condition> failing = moduledb::FailingConditions(s.status, disk);
    const Key key = disk ? Key{Kind::Disk, mmonit::deviceKey(s.name)} : Key{Kind::Service, s.name};
    const std::vector<Change> found = ledger_.observe(key, failing, s.status == 0, s.collected);
    if (found.empty()) continue;
    if (!probed) {
      maintenance = reader_.MaintenanceUnderWay();
      probed = true;
    }
    if (maintenance) continue;
    // Well again after a down and a release from monitoring: one start, as its event would be
    // (takeReport), not one row and one mail for each.
    std::optional<Condition> alsoCloses;
    const Change* firstClose = nullptr;
    for (const Change& change : found) {
      if (disk || change.opens) continue;
      if (firstClose == nullptr) {
        firstClose = &change;
      } else {
        alsoCloses = change.condition;
      }
    }
    for (const Change& change : found) {
      if (!disk && !change.opens && &change != firstClose) continue;
      if (disk) {
        const moduledb::DiskEvent e = reader_.diskEventFor(s, diskEventFor(change));
        util::log::Info("Found a change from the status",
                        {{"name", e.Device}, {"event", e.Name.value}, {"collected", mailer::DateTimeText(e.Time)}});
        if (auto st = db.SaveDiskEvent(e); !st) util::log::Error("Failed to store disk event", {{"error", st.error()}});
        handle(change, mailer_.diskAlert(e), e.Device, now);
      } else {
        const moduledb::ServiceEvent e{s.collected, s.known->Id, serviceEventFor(change), s.known->Label};
        util::log::Info("Found a change from the status",
                        {{"name", s.name}, {"event", e.Name.value}, {"collected", mailer::DateTimeText(e.Time)}});
        if (auto st = db.SaveServiceEvent(e); !st) {
          util::log::Error("Failed to store service event", {{"error", st.error()}});
        }
        handle(change, mailer_.serviceAlert(e), s.name, now, &change == firstClose ? alsoCloses : std::nullopt);
      }
    }
  }
}

void Alerting::agentSilent(std::uint64_t since) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  mailer::Alert alert = mailer_.agentSilentAlert(since);
  const alerts::Verdict v =
      ledger_.apply(Change{kAgent, Condition::Silent, true, since}, alert.subject, now, alert.body);
  if (v.mail == alerts::Verdict::Mail::AlreadyOpen) {
    util::log::Info("Not mailed again: the incident is open",
                    {{"name", "agent"}, {"condition", "silent"}, {"since", mailer::DateTimeText(v.openSince)}});
  } else {
    const std::string id = mailer_.newMessageId(now);
    ledger_.setThread(kAgent, Condition::Silent, id);
    alert.thread = opening(id, kAgent, "silent");
    post(alert, kAgent, now, {{Condition::Silent, true}});
  }
  persist();
}

void Alerting::agentResumed(std::uint64_t since) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  mailer::Alert alert = mailer_.agentResumedAlert(since);
  const auto silent = ledger_.open(kAgent, Condition::Silent);
  alert.thread = following(silent ? silent->thread : std::string(), kAgent, "resumed");
  if (silent) alert.body += "\r\n" + mailer_.closingLine(Condition::Silent, silent->since, since);
  ledger_.apply(Change{kAgent, Condition::Silent, false, since}, alert.subject, now);
  post(alert, kAgent, now, {{Condition::Silent, false}}, ChangeTimes{since, silent ? silent->since : 0});
  persist();
}

void Alerting::tick() {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  const alerts::Due due = ledger_.tick(now);
  const alerts::Policy& p = ledger_.policy();
  for (const alerts::Mute& m : due.expired) util::log::Info("Mute expired", {{"name", m.name}});
  // What a burst window held is older than anything this tick tells, and goes first: at the
  // window's end, or now when a settling mail (which passes no limit) would otherwise come
  // before it.
  std::optional<alerts::Burst> digest = due.digest;
  if (!digest && !due.settled.empty()) digest = ledger_.takeDigest();
  if (digest) {
    util::log::Info("Sent the digest of held alerts", {{"alerts", digest->held.size()}});
    // The digest is what the limit let through at the window's end: it passes no limit itself.
    mailer::Alert mail = mailer_.digestAlert(digestOf(*digest, now), p.burstMails, p.burstSeconds);
    mail.thread.state = "digest";
    pending_.push_back(std::move(mail));
  }
  for (const alerts::Flap& f : due.settled) {
    util::log::Info("Stable again after flapping", {{"name", f.key.name}, {"held", f.held}});
    mailer::Alert settled = mailer_.settledAlert(label(f.key), p.flapSeconds, f.lastChange, f.held, f.lastSubject);
    settled.thread = following(f.thread, f.key, "stable");
    // It tells the key's state now, which a line of the digest (its subject alone) would not:
    // it passes no limit. Behind a mute the held changes tell that state at the mute's end.
    if (ledger_.muted(f.key, now)) {
      util::log::Info("Alert held by a mute", {{"subject", settled.subject}});
    } else {
      pending_.push_back(settled);
    }
  }
  releaseHeld(now);
  for (const alerts::Incident& i : due.reminders) {
    mailer::Alert reminder = mailer_.reminderAlert(i.subject, i.since, p.reminderSeconds);
    reminder.thread = following(i.thread, i.key, "reminder");
    post(reminder, i.key, now);
  }
  if (now >= lastPrune_ + kPruneEvery) {
    lastPrune_ = now;
    const std::uint64_t before = now > kReplayHorizon ? now - kReplayHorizon : 0;
    (void)courier_.Commit(
        {}, [before](const sqlite::Database& db, std::uint64_t) { return alerts::ForgetReplaysBefore(db, before); },
        false);
    std::erase_if(memoryKeys_, [before](const auto& k) { return k.second < before; });
  }
  persist();
}

void Alerting::mute(alerts::Mute m) {
  std::lock_guard lock(mu_);
  (void)now();  // a step of the clock seen before the mute is measured against it
  util::log::Info("Mute set", {{"name", m.name}, {"until", mailer::DateTimeText(m.until)}, {"reason", m.reason}});
  ledger_.mute(std::move(m));
  persist();
}

bool Alerting::unmute(const std::string& name) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  if (!ledger_.unmute(name)) return false;
  util::log::Info("Mute ended", {{"name", name}});
  releaseHeld(now);
  persist();
  return true;
}

std::size_t Alerting::resolve(const std::string& name, const std::string& reason) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  const std::vector<alerts::Incident> closed = ledger_.resolve(name);
  if (!closed.empty()) closeWithout(closed, now, reason, true);
  persist();
  return closed.size();
}

std::size_t Alerting::ack(const std::string& name, std::uint64_t seconds) {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  const std::uint64_t until = seconds == 0 ? alerts::kUntilClosed : now + seconds;
  const std::size_t n = ledger_.ack(name, until);
  if (n > 0) {
    util::log::Info("Incident acknowledged",
                    {{"name", name},
                     {"until", until == alerts::kUntilClosed ? std::string("closed") : mailer::DateTimeText(until)}});
  }
  persist();
  return n;
}

std::vector<alerts::Mute> Alerting::mutes() {
  std::lock_guard lock(mu_);
  return ledger_.mutes();
}

bool Alerting::agentSilentOpen() {
  std::lock_guard lock(mu_);
  return ledger_.open(kAgent, Condition::Silent).has_value();
}

std::vector<alerts::Incident> Alerting::openIncidents() {
  std::lock_guard lock(mu_);
  return ledger_.openIncidents();
}

std::vector<FleetAlert> Alerting::fleetAlerts() {
  std::lock_guard lock(mu_);
  const std::uint64_t now = this->now();
  std::vector<FleetAlert> out;
  for (const alerts::Incident& i : ledger_.openIncidents()) {
    FleetAlert a;
    a.key = i.key;
    switch (i.condition) {
      case Condition::Down: a.alertname = "ServiceDown"; break;
      case Condition::Released: a.alertname = "ServiceReleased"; break;
      case Condition::Full: a.alertname = "DiskFull"; break;
      case Condition::Unmounted: a.alertname = "DiskUnmounted"; break;
      case Condition::Silent: a.alertname = "AgentSilent"; break;
    }
    const bool critical =
        i.condition == Condition::Down || i.condition == Condition::Unmounted || i.condition == Condition::Silent;
    a.severity = critical ? "critical" : "warning";
    a.since = i.since;
    a.muted = ledger_.muted(i.key, now);
    a.acked = i.ackedUntil > now;
    a.subject = i.subject;
    a.body = i.body;
    out.push_back(std::move(a));
  }
  for (const alerts::Flap& f : ledger_.flappingNow()) {
    FleetAlert a;
    a.key = f.key;
    a.alertname = "Flapping";
    a.severity = "warning";
    a.since = f.changes.empty() ? f.lastChange : f.changes.front();
    a.muted = ledger_.muted(f.key, now);
    a.subject = f.lastSubject;
    out.push_back(std::move(a));
  }
  return out;
}

// An event's key marked as being handled, committed (not synced: a crash of the process keeps
// it) before its row is stored.
void Alerting::markPending(const std::string& key, std::uint64_t now) {
  (void)courier_.Commit(
      {},
      [&](const sqlite::Database& db, std::uint64_t) {
        return alerts::MarkReplay(db, key, now, alerts::ReplayMark::Pending);
      },
      false);
}

void Alerting::queue(mailer::Alert::Kind kind, util::Result<mailer::Alert> alert) {
  if (!alert) {
    util::log::Error(mailer::failureMessage(kind), {{"error", alert.error()}});
    return;
  }
  pending_.push_back(std::move(*alert));
}

// The mails this step queued, the ledger's changes and the event's key as handled: one
// transaction of the state file, synced before the agent hears 200. A new state file (the old
// one gone under the collector) gets the whole ledger; so does the first write after one that
// failed, so that the file never keeps a record memory has dropped.
void Alerting::persist() {
  const bool ledgerChanged = ledger_.changed() || writeFailing_;
  if (pending_.empty() && !ledgerChanged && !pendingKey_) return;
  std::vector<mailer::Alert> alerts = std::move(pending_);
  pending_.clear();
  std::optional<std::string> key = std::move(pendingKey_);
  pendingKey_.reset();
  const std::uint64_t now = lastWallMs_ > 0 ? static_cast<std::uint64_t>(lastWallMs_ / 1000) : 0;
  bool called = false;
  const util::Status written =
      courier_.Commit(alerts, [&](const sqlite::Database& db, std::uint64_t epoch) -> util::Status {
        called = true;
        const bool whole = writeFailing_ || epoch != epoch_;
        TRY_STATUS(alerts::WriteLedger(db, whole ? ledger_.snapshot() : ledger_.takeWrites()));
        if (key) TRY_STATUS(alerts::MarkReplay(db, *key, now, alerts::ReplayMark::Done));
        epoch_ = epoch;
        return {};
      });
  if (written) {
    if (writeFailing_) util::log::Info("The incident ledger is written again", {});
    writeFailing_ = false;
    return;
  }
  if (!called) (void)ledger_.takeWrites();
  if (key) memoryKeys_.emplace(*key, now);
  if (!writeFailing_) util::log::Error("Failed to update the incident ledger", {{"error", written.error()}});
  writeFailing_ = true;
}

}  // namespace alerts
