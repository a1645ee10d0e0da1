// The alert pipeline against a model of what its recipient must be told, over many random
// timelines: events and their replays, changes only the statuses show, the agent's restart,
// the collector killed at each point of an event's handling and the event posted again, mutes
// set, set again, overlapped and ended, acks, resolves, and steps of the wall clock. Real parts
// throughout (the module's database, the state file, the courier never started so every mail
// stays in the outbox to be read back in order) and an injected clock.
//
// What must hold at the end of every timeline, once every hold has ended:
// - for each service, what the mails told last is what is true (down or up);
// - no service is told "down" twice, or "up" twice, without the other between;
// - every event the agent sent is one row, however often it was posted or whatever crashed.
// A failing timeline prints its seed and its steps: TimelineSeed(seed) replays it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "alerts/alerting.h"
#include "alerts/ledger_file.h"
#include "sqlite/sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace alerts {
namespace {

using test_support::TempDir;
namespace names = moduledb::names;

constexpr std::uint64_t kStart = 1'765'700'000;

struct Svc {
  const char* agentName;
  moduledb::Service known;
};
const Svc kServices[] = {{"nginx", {7, "Web server"}}, {"mysql", {8, "Database"}}};

// The recipient's view, from the mails in the outbox in the order they were queued.
struct Told {
  std::map<std::string, bool> down;  // by label: the last state told
  std::vector<std::string> breaches;
  std::string mails;  // every subject, in order, for the failure's text
};

std::string labelOfSubject(const std::string& subject, const std::string& suffix) {
  return subject.substr(0, subject.size() - suffix.size());
}

// A subject that tells a state: the label and whether it says down.
std::optional<std::pair<std::string, bool>> stateOf(const std::string& subject) {
  static const std::string kDown = " on web1 is down", kUp = " on web1 has been started",
                           kGone = " on web1 is no longer monitored";
  if (subject.starts_with("Reminder: ")) return std::nullopt;
  if (subject.ends_with(kDown)) return std::make_pair(labelOfSubject(subject, kDown), true);
  if (subject.ends_with(kUp)) return std::make_pair(labelOfSubject(subject, kUp), false);
  if (subject.ends_with(kGone)) return std::make_pair(labelOfSubject(subject, kGone), false);
  return std::nullopt;
}

void tell(Told& t, std::string subject, bool strict) {
  static const std::string kResolved = "Resolved by hand: ";
  const bool closing = subject.starts_with(kResolved);
  if (closing) subject = subject.substr(kResolved.size());
  auto s = stateOf(subject);
  if (!s) return;
  t.mails += std::string("        tells: ") + (closing ? "over: " : "") + subject + "\n";
  const bool down = closing ? false : s->second;
  const auto it = t.down.find(s->first);
  const bool was = it != t.down.end() && it->second;
  if (strict && it != t.down.end() && was == down) {
    t.breaches.push_back(s->first + " told " + (down ? "down" : "up") + " twice in a row: " + subject);
  }
  t.down[s->first] = down;
}

std::string bodyOf(const std::string& message) {
  const auto at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : message.substr(at + 4);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto end = text.find("\r\n", from);
    out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
    if (end == std::string::npos) break;
    from = end + 2;
  }
  return out;
}

Told readTold(const std::string& outbox) {
  Told t;
  auto db = sqlite::Database::open(outbox, std::chrono::seconds(5));
  if (!db) return t;
  auto st = sqlite::Statement::prepare(*db, "SELECT subject, message FROM alert ORDER BY id");
  while (st && *st->step()) {
    const std::string subject(st->columnBytes(0));
    const std::string body = bodyOf(std::string(st->columnBytes(1)));
    t.mails += "  mail: " + subject + "\n";
    if (subject.ends_with(" is stable again")) {
      // Its last line is the subject of the key's last alert: the state now (no new change).
      const auto lines = linesOf(body);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (!it->empty()) {
          tell(t, *it, false);
          break;
        }
      }
    } else if (subject.ends_with(" alerts on web1") || subject.ends_with(" alert on web1")) {
      // The digest: what came and went ends up, the other held mails tell what their subjects
      // say, and what is still wrong now is down, whatever was told before.
      std::string part;
      std::vector<std::string> stillWrong;
      for (const std::string& line : linesOf(body)) {
        if (line.ends_with(":")) {
          part = line;
          continue;
        }
        const auto colon = line.find(": ");
        if (part == "Came and went within the window:" && colon != std::string::npos) {
          t.down[line.substr(0, colon)] = false;
        } else if (part == "Still wrong now:" && colon != std::string::npos) {
          stillWrong.push_back(line.substr(0, colon));
        } else if (part == "Other alerts held back:") {
          const auto gap = line.find("  ");
          if (gap != std::string::npos) tell(t, line.substr(gap + 2), true);
        }
      }
      for (const std::string& label : stillWrong) t.down[label] = true;
    } else {
      tell(t, subject, true);
    }
  }
  return t;
}

struct FakeClock {
  std::int64_t wallMs = static_cast<std::int64_t>(kStart) * 1000;
  std::int64_t steadyMs = 1'000'000;
  Clock clock() {
    return Clock{[this] { return wallMs; }, [this] { return steadyMs; }};
  }
  void advance(std::int64_t seconds) {
    wallMs += seconds * 1000;
    steadyMs += seconds * 1000;
  }
  std::uint64_t now() const { return static_cast<std::uint64_t>(wallMs / 1000); }
};

// One timeline: the collector's parts over files in a folder of its own, and the truth.
class Timeline {
 public:
  explicit Timeline(std::uint32_t seed) : rng_(seed) {
    std::ofstream{dir_.File("mtab")};
    auto made = sqlite::Database::open(dir_.File("module.sqlite3"), std::chrono::seconds(5));
    EXPECT_TRUE(made->exec("CREATE TABLE module_vardell_service_event (id INTEGER PRIMARY KEY, time INTEGER,"
                           " service_id INTEGER, name TEXT)")
                    .has_value());
    auto db = moduledb::Connect(dir_.File("module.sqlite3"));
    db_.emplace(std::move(*db));
    mmonit::MaintenancePaths quiet{dir_.File("no-installer"), dir_.File("no-backup"), dir_.File("no-dpkg"),
                                   dir_.Mkdir("proc")};
    moduledb::Services services;
    for (const Svc& s : kServices) services[s.agentName] = s.known;
    auto reader = mmonit::Reader::New(services, dir_.File("mtab"), quiet);
    EXPECT_TRUE(reader.has_value());
    if (reader) reader_.emplace(std::move(*reader));
    policy_.flapChanges = 4;
    policy_.flapSeconds = 120;
    policy_.burstMails = 3;
    policy_.burstSeconds = 60;
    policy_.reminderSeconds = 600;
    startCollector();
  }

  void run(int steps) {
    for (int i = 0; i < steps; ++i) {
      step();
      noteMails();
    }
    settle();
    noteMails();
  }

  // The mails queued since the last look, under the step that queued them.
  void noteMails() {
    auto db = sqlite::Database::open(dir_.File("state/outbox"), std::chrono::seconds(5));
    if (!db) return;
    auto st = sqlite::Statement::prepare(*db, "SELECT id, subject FROM alert WHERE id > ? ORDER BY id");
    (void)st->bindInt64(1, lastMail_);
    while (*st->step()) {
      lastMail_ = st->columnInt64(0);
      log_ += "    -> " + std::string(st->columnBytes(1)) + "\n";
    }
  }

  void check() {
    const Told told = readTold(dir_.File("state/outbox"));
    for (const std::string& b : told.breaches) ADD_FAILURE() << b << "\n" << log_ << told.mails;
    for (const Svc& s : kServices) {
      const auto it = told.down.find(s.known.Label);
      const bool toldDown = it != told.down.end() && it->second;
      EXPECT_EQ(toldDown, down_[s.agentName]) << s.known.Label << " was told otherwise than it is\n"
                                              << log_ << told.mails;
    }
    auto db = sqlite::Database::open(dir_.File("module.sqlite3"), std::chrono::seconds(5));
    for (const auto& [row, times] : sent_) {
      auto st = sqlite::Statement::prepare(
          *db, "SELECT count(*) FROM module_vardell_service_event WHERE time = ? AND service_id = ? AND name = ?");
      (void)st->bindInt64(1, static_cast<std::int64_t>(std::get<0>(row)));
      (void)st->bindInt64(2, static_cast<std::int64_t>(std::get<1>(row)));
      (void)st->bindText(3, std::get<2>(row));
      (void)st->step();
      EXPECT_EQ(st->columnInt64(0), 1) << "event " << std::get<0>(row) << " " << std::get<2>(row) << " posted " << times
                                       << " times\n"
                                       << log_;
    }
  }

 private:
  using Row = std::tuple<std::uint64_t, std::uint64_t, std::string>;

  void startCollector() {
    courier_ = mailer::Courier::New(mailer_, dir_.File("state"), dir_.File("state/outbox"), {}, LedgerTables());
    alerting_ = Alerting::New(mailer_, *courier_, *reader_, policy_, dir_.File("state/old-ledger"), clock_.clock());
  }

  void crash() {
    alerting_.reset();
    courier_.reset();
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A report whose statuses are the truth, or (status-only changes) what `shown` says.
  mmonit::Events report(std::uint64_t at, const std::map<std::string, bool>& shown) {
    mmonit::Events e;
    for (const Svc& s : kServices) {
      e.statuses.push_back(mmonit::ServiceStatus{s.agentName, mmonit::kTypeProcess, shown.at(s.agentName) ? 512 : 0, 1,
                                                 at, s.known, std::nullopt, std::nullopt});
    }
    return e;
  }

  mmonit::Events eventReport(const Svc& s, bool down, std::uint64_t at) {
    mmonit::Events e = report(at, down_);
    e.service = moduledb::ServiceEvent{at, s.known.Id, down ? names::kNonwork : names::kRecoverWork, s.known.Label};
    e.origin = mmonit::EventOrigin{"agent", s.agentName, 512, down ? 1 : 0, static_cast<std::int64_t>(at), 0};
    return e;
  }

  void note(const std::string& what) {
    log_ += "  " + what + "\n";
    if (std::getenv("TRELVIK_MODEL_LOG") != nullptr) std::fprintf(stderr, "STEP %s\n", what.c_str());
  }

  void post(const mmonit::Events& e) {
    alerting_->takeReport(e, *db_);
    if (e.service) ++sent_[Row{e.service->Time, e.service->ServiceId, e.service->Name.value}];
  }

  std::uint64_t nextTime() {
    clock_.advance(1 + pick(40));
    return clock_.now();
  }

  void step() {
    const Svc& s = kServices[pick(2)];
    switch (pick(12)) {
      case 0:
      case 1:
      case 2: {  // an event: the service changes
        const bool down = !down_[s.agentName];
        down_[s.agentName] = down;
        const std::uint64_t at = nextTime();
        note(std::string(s.agentName) + (down ? " down" : " up") + " event at " + std::to_string(at));
        last_ = eventReport(s, down, at);
        post(*last_);
        break;
      }
      case 3: {  // the agent's queue posts the last event again
        if (!last_) break;
        note("replay");
        post(*last_);
        break;
      }
      case 4: {  // a change only the statuses show: two reports
        down_[s.agentName] = !down_[s.agentName];
        note(std::string(s.agentName) + (down_[s.agentName] ? " down" : " up") + " by status");
        post(report(nextTime(), down_));
        post(report(nextTime(), down_));
        break;
      }
      case 5: {  // the agent restarts and announces what is down again
        note("agent restart");
        for (const Svc& x : kServices) {
          if (down_[x.agentName]) post(eventReport(x, true, nextTime()));
        }
        break;
      }
      case 6: {  // killed at one point of an event's handling; the agent posts it again
        const bool down = !down_[s.agentName];
        down_[s.agentName] = down;
        const std::uint64_t at = nextTime();
        const mmonit::Events e = eventReport(s, down, at);
        const int point = pick(4);
        note(std::string(s.agentName) + (down ? " down" : " up") + " event at " + std::to_string(at) +
             ", killed at point " + std::to_string(point));
        // The event's key as the collector makes it: monit id, service, event id, state, time.
        const std::string key =
            fmt::format("agent\x1f{}\x1f{}\x1f{}\x1f{}\x1f{}", s.agentName, 512, down ? 1 : 0, at, 0);
        if (point == 3) post(e);  // all committed, the 200 not sent
        crash();
        if (point == 1 || point == 2) {  // the key marked; the row stored too at point 2
          auto file = alerts::LedgerFile::open(dir_.File("state/outbox"));
          ASSERT_TRUE(file.has_value());
          const util::Status marked =
              alerts::MarkReplay(file->file->database(), key, clock_.now(), alerts::ReplayMark::Pending);
          ASSERT_TRUE(marked.has_value());
          if (point == 2) {
            const util::Status saved = db_->SaveServiceEvent(*e.service);
            ASSERT_TRUE(saved.has_value());
            ++sent_[Row{at, s.known.Id, e.service->Name.value}];
          }
        }
        startCollector();
        post(e);
        last_ = e;
        break;
      }
      case 7: {  // a mute: new, set again, or over another
        const std::string name = pick(3) == 0 ? "host" : s.agentName;
        note("mute " + name);
        alerting_->mute(alerts::Mute{name, clock_.now(), clock_.now() + 30 + pick(300), ""});
        break;
      }
      case 8: {
        const std::string name = pick(3) == 0 ? "host" : s.agentName;
        note("unmute " + name);
        alerting_->unmute(name);
        break;
      }
      case 9: {
        if (pick(2) == 0) {
          note(std::string("resolve ") + s.agentName);
          alerting_->resolve(s.agentName, "by the model");
        } else {
          note(std::string("ack ") + s.agentName);
          alerting_->ack(s.agentName, pick(2) == 0 ? 0 : 120);
        }
        break;
      }
      case 10: {  // the wall clock steps
        const std::int64_t step = std::vector<std::int64_t>{-86400, -3600, 3600, 86400}[pick(4)];
        note("clock steps " + std::to_string(step));
        clock_.wallMs += step * 1000;
        break;
      }
      case 11: {  // time passes
        clock_.advance(5 + pick(120));
        note("tick at " + std::to_string(clock_.now()));
        alerting_->tick();
        break;
      }
    }
  }

  // Every hold ends: mutes, flapping, the burst window; the statuses agree with the truth.
  void settle() {
    note("settle");
    for (const alerts::Mute& m : alerting_->mutes()) alerting_->unmute(m.name);
    for (int round = 0; round < 3; ++round) {
      clock_.advance(policy_.flapSeconds + policy_.burstSeconds + 10);
      alerting_->tick();
      post(report(nextTime(), down_));
      post(report(nextTime(), down_));
      alerting_->tick();
    }
  }

  TempDir dir_;
  std::mt19937 rng_;
  FakeClock clock_;
  alerts::Policy policy_;
  const mailer::Mailer mailer_ = mailer::Mailer::New(mailer::MailSettings{{""}, "web1", "vardell@web1", "root@web1"});
  std::optional<moduledb::Db> db_;
  std::optional<mmonit::Reader> reader_;
  std::unique_ptr<mailer::Courier> courier_;
  std::unique_ptr<Alerting> alerting_;
  std::map<std::string, bool> down_{{"nginx", false}, {"mysql", false}};
  std::optional<mmonit::Events> last_;
  std::map<Row, int> sent_;
  std::string log_;
  std::int64_t lastMail_ = 0;
};

void TimelineSeed(std::uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  // TRELVIK_MODEL_LOG=1: the collector's log lines among the steps, to follow a failing one.
  std::optional<test_support::LogCapture> quiet;
  if (std::getenv("TRELVIK_MODEL_LOG") == nullptr) quiet.emplace();
  Timeline t(seed);
  t.run(steps);
  t.check();
}

// 40 timelines in the unit stage; TRELVIK_MODEL_SEEDS=N runs seeds 1 to N, TRELVIK_MODEL_SEED=S
// the one timeline S.
TEST(AlertingModel, RandomTimelinesTellWhatIsTrueOnceEach) {
  const char* one = std::getenv("TRELVIK_MODEL_SEED");
  const char* many = std::getenv("TRELVIK_MODEL_SEEDS");
  const std::uint32_t first = one != nullptr ? static_cast<std::uint32_t>(std::stoul(one)) : 1;
  const std::uint32_t last = one != nullptr    ? first
                             : many != nullptr ? static_cast<std::uint32_t>(std::stoul(many))
                                               : 40;
  for (std::uint32_t seed = first; seed <= last; ++seed) {
    TimelineSeed(seed, 60);
    if (HasFailure()) break;  // one timeline's steps are enough to read
  }
}

}  // namespace
}  // namespace alerts
