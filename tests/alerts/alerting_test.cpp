// Alerting between a parsed report and the outbox, with real parts: the module's database,
// the ledger and the outbox as SQLite files in a temporary folder, a Reader that knows nginx.
// The courier is never started, so every alert it is given stays in the outbox to be read back.
#include "alerts/alerting.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "i18n/catalogue.h"
#include "mailer/placeholders.h"
#include "sqlite/sqlite.h"
#include "support/temp_dir.h"

namespace alerts {
namespace {

using test_support::TempDir;
namespace names = moduledb::names;

constexpr std::uint64_t kT = 1'765'700'200;
constexpr std::int64_t kReleasedAndDown = 4 | 512;

const moduledb::Service kNginx{7, "Web server"};

mmonit::ServiceStatus nginxStatus(std::uint64_t at, std::int64_t status, std::int64_t monitor) {
  return mmonit::ServiceStatus{"nginx", mmonit::kTypeProcess, status, monitor, at, kNginx, std::nullopt, std::nullopt};
}

// A report whose statuses say nginx is well (0) or failing, with no event.
mmonit::Events report(std::uint64_t at, std::int64_t status = 0, std::int64_t monitor = 1) {
  mmonit::Events e;
  e.statuses.push_back(nginxStatus(at, status, monitor));
  return e;
}

// A report with nginx's event, its status as the agent's own would be.
mmonit::Events event(const moduledb::ServiceEventName& name, std::uint64_t at) {
  const bool timeout = name == names::kTimeout;
  const std::int64_t status = name == names::kRecoverWork ? 0 : timeout ? kReleasedAndDown : 512;
  // Monit gives up on a service it can't start: its timeout ends the monitoring.
  mmonit::Events e = report(at, status, timeout ? 0 : 1);
  e.service = moduledb::ServiceEvent{at, kNginx.Id, name, kNginx.Label};
  e.origin = mmonit::EventOrigin{
      "agent", "nginx", timeout ? 4U : 512U, name == names::kRecoverWork ? 0 : 1, static_cast<std::int64_t>(at), 0};
  return e;
}

using Row = std::tuple<std::int64_t, std::string>;

class AlertingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream{dir_.File("mtab")};
    auto made = sqlite::Database::open(dir_.File("module.sqlite3"), std::chrono::seconds(5));
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->exec("CREATE TABLE module_vardell_service_event (id INTEGER PRIMARY KEY, time INTEGER,"
                           " service_id INTEGER, name TEXT)")
                    .has_value());
    auto db = moduledb::Connect(dir_.File("module.sqlite3"));
    ASSERT_TRUE(db.has_value());
    db_.emplace(std::move(*db));
    // Paths that lead nowhere: no maintenance is ever under way.
    mmonit::MaintenancePaths quiet{dir_.File("no-installer"), dir_.File("no-backup"), dir_.File("no-dpkg"),
                                   dir_.Mkdir("proc")};
    reader_ = mmonit::Reader::New({{"nginx", kNginx}}, dir_.File("mtab"), quiet);
    ASSERT_TRUE(reader_.has_value());
  }

  std::unique_ptr<Alerting> alerting(alerts::Policy policy) {
    courier_ = mailer::Courier::New(mailer_, dir_.File("state"), dir_.File("state/outbox"), {}, LedgerTables());
    return Alerting::New(mailer_, *courier_, *reader_, policy, dir_.File("state/ledger"));
  }

  std::vector<std::string> queued() const {
    auto db = sqlite::Database::open(dir_.File("state/outbox"), std::chrono::seconds(5));
    auto st = sqlite::Statement::prepare(*db, "SELECT subject FROM alert ORDER BY id");
    std::vector<std::string> out;
    while (st && *st->step()) out.emplace_back(st->columnBytes(0));
    return out;
  }

  // Each queued message's header fields by name (the first of each), in the order queued.
  std::vector<std::map<std::string, std::string>> headers() const {
    auto db = sqlite::Database::open(dir_.File("state/outbox"), std::chrono::seconds(5));
    auto st = sqlite::Statement::prepare(*db, "SELECT message FROM alert ORDER BY id");
    std::vector<std::map<std::string, std::string>> out;
    while (st && *st->step()) {
      const std::string m(st->columnBytes(0));
      std::map<std::string, std::string> h;
      for (std::size_t at = 0; at < m.size();) {
        const std::size_t end = m.find("\r\n", at);
        if (end == at || end == std::string::npos) break;
        const std::string line = m.substr(at, end - at);
        if (const auto colon = line.find(": "); colon != std::string::npos && line[0] != ' ') {
          h.emplace(line.substr(0, colon), line.substr(colon + 2));
        }
        at = end + 2;
      }
      out.push_back(std::move(h));
    }
    return out;
  }

  std::vector<Row> rows() const {
    auto db = sqlite::Database::open(dir_.File("module.sqlite3"), std::chrono::seconds(5));
    auto st = sqlite::Statement::prepare(*db, "SELECT time, name FROM module_vardell_service_event ORDER BY id");
    std::vector<Row> out;
    while (st && *st->step()) out.emplace_back(st->columnInt64(0), std::string(st->columnBytes(1)));
    return out;
  }

  TempDir dir_;
  const mailer::Mailer mailer_ = mailer::Mailer::New(mailer::MailSettings{{""}, "web1", "vardell@web1", "root@web1"});
  std::optional<moduledb::Db> db_;
  util::Result<mmonit::Reader> reader_ = std::unexpected(util::Error{"not made"});
  std::unique_ptr<mailer::Courier> courier_;
};

alerts::Policy noLimits() {
  alerts::Policy p;
  p.flapChanges = 0;
  p.burstMails = 0;
  p.reminderSeconds = 0;
  return p;
}

// Down, released from monitoring, then monitored again and well without an event: the status
// finds one start, as the agent's event would have been.
TEST_F(AlertingTest, WellAgainAfterADownAndAReleaseIsOneStartFromTheStatus) {
  const auto a = alerting(noLimits());
  for (const mmonit::Events& e : {event(names::kNonwork, kT), event(names::kTimeout, kT + 10), report(kT + 20),
                                  report(kT + 30), report(kT + 40)}) {
    a->takeReport(e, *db_);
  }
  EXPECT_EQ(rows(), (std::vector<Row>{{kT, "NONWORK"}, {kT + 10, "TIMEOUT"}, {kT + 30, "RECOVER_WORK"}}));
  EXPECT_EQ(queued(), (std::vector<std::string>{"Web server on web1 is down",
                                                "Web server on web1 has been released from monitoring",
                                                "Web server on web1 has been started"}));
  EXPECT_TRUE(a->openIncidents().empty());
}

// The start that ends a release counts once towards flapping: the fourth change is the one
// that makes nginx flap, and that is said in a mail of its own.
TEST_F(AlertingTest, AStartAfterAReleaseIsOneChange) {
  alerts::Policy p = noLimits();
  p.flapChanges = 4;
  const auto a = alerting(p);
  for (const mmonit::Events& e : {event(names::kTimeout, kT), event(names::kRecoverWork, kT + 10),
                                  event(names::kNonwork, kT + 20), event(names::kRecoverWork, kT + 30)}) {
    a->takeReport(e, *db_);
  }
  EXPECT_EQ(queued(), (std::vector<std::string>{"Web server on web1 has been released from monitoring",
                                                "Web server on web1 has been started", "Web server on web1 is down",
                                                "Web server on web1 is flapping"}));
  EXPECT_EQ(rows().size(), 4U);
}

// One thread per incident: its first mail opens it, every later one (a reminder, the recovery)
// answers that mail, and a new outage of the same service opens a thread of its own. Every
// mail says its host, service, state and incident for filters, and that it is automatic.
TEST_F(AlertingTest, OneThreadPerIncidentAndHeadersForFilters) {
  alerts::Policy p = noLimits();
  p.reminderSeconds = 60;
  std::int64_t wall = static_cast<std::int64_t>(kT) * 1000, steady = 1000;
  courier_ = mailer::Courier::New(mailer_, dir_.File("state"), dir_.File("state/outbox"), {}, LedgerTables());
  const auto a = Alerting::New(mailer_, *courier_, *reader_, p, dir_.File("state/ledger"),
                               Clock{[&] { return wall; }, [&] { return steady; }});
  const auto at = [&](std::uint64_t seconds) {
    wall = static_cast<std::int64_t>(seconds) * 1000;
    steady = 1000 + static_cast<std::int64_t>(seconds - kT) * 1000;
  };
  a->takeReport(event(names::kNonwork, kT), *db_);
  at(kT + 61);
  a->tick();
  at(kT + 120);
  a->takeReport(event(names::kRecoverWork, kT + 120), *db_);
  at(kT + 200);
  a->takeReport(event(names::kNonwork, kT + 200), *db_);
  a->takeReport(event(names::kRecoverWork, kT + 260), *db_);

  const auto h = headers();
  ASSERT_EQ(h.size(), 5U);
  const std::vector<std::string> states{"down", "reminder", "up", "down", "up"};
  for (std::size_t i = 0; i < h.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h[i].at("X-Trelvik-State"), states[i]);
    EXPECT_EQ(h[i].at("X-Trelvik-Host"), "web1");
    EXPECT_EQ(h[i].at("X-Trelvik-Service"), "nginx");
    EXPECT_EQ(h[i].at("Auto-Submitted"), "auto-generated");
  }
  const std::string first = h[0].at("Message-ID"), second = h[3].at("Message-ID");
  EXPECT_EQ(h[0].count("In-Reply-To"), 0U);
  EXPECT_EQ(h[1].at("In-Reply-To"), first);
  EXPECT_EQ(h[1].at("References"), first);
  EXPECT_EQ(h[2].at("In-Reply-To"), first);
  EXPECT_EQ(h[3].count("In-Reply-To"), 0U) << "a new outage, a new thread";
  EXPECT_EQ(h[4].at("In-Reply-To"), second);
  EXPECT_EQ(h[0].at("X-Trelvik-Incident"), h[2].at("X-Trelvik-Incident"));
  EXPECT_NE(h[0].at("X-Trelvik-Incident"), h[3].at("X-Trelvik-Incident"));
  EXPECT_EQ("<" + h[0].at("X-Trelvik-Incident") + "@web1>", first);
}

// Each queued message's body, in the order queued.
std::vector<std::string> bodies(const std::string& outbox) {
  auto db = sqlite::Database::open(outbox, std::chrono::seconds(5));
  auto st = sqlite::Statement::prepare(*db, "SELECT message FROM alert ORDER BY id");
  std::vector<std::string> out;
  while (st && *st->step()) {
    const std::string m(st->columnBytes(0));
    out.push_back(m.substr(m.find("\r\n\r\n") + 4));
  }
  return out;
}

// The mail that ends an incident says how long it lasted, by the agent's times, in the panel's
// language; so does one that closes it without its recovery.
TEST_F(AlertingTest, AClosingMailSaysHowLongItLasted) {
  struct Case {
    const char* locale;
    const char* want;
  };
  const Case cases[] = {
      {"en_US", "It was down for 2 hours 14 minutes, since "},
      {"de_DE", "Der Dienst war 2 Stunden und 14 Minuten lang ausgefallen, beginnend am "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    ASSERT_TRUE(i18n::installLocale(c.locale));
    TempDir state;
    courier_ = mailer::Courier::New(mailer_, state.File("state"), state.File("state/outbox"), {}, LedgerTables());
    const auto a = Alerting::New(mailer_, *courier_, *reader_, noLimits(), state.File("state/ledger"));
    a->takeReport(event(names::kNonwork, kT), *db_);
    a->takeReport(event(names::kRecoverWork, kT + 2 * 3600 + 14 * 60 + 30), *db_);
    a->takeReport(event(names::kNonwork, kT + 3 * 3600), *db_);
    a->resolve("nginx", "moved");
    const auto b = bodies(state.File("state/outbox"));
    ASSERT_EQ(b.size(), 4U);
    EXPECT_EQ(b[0].find(c.locale == std::string("en_US") ? "It was" : "Der Dienst war"), std::string::npos);
    EXPECT_TRUE(b[1].ends_with(std::string("\r\n") + c.want + mailer::DateTimeText(kT) + ".")) << b[1];
    EXPECT_NE(b[3].find(mailer::DateTimeText(kT + 3 * 3600) + "."), std::string::npos) << b[3];
  }
  i18n::installLocale("none");
}

// 24 services go down within a minute and 21 of them come back: past the burst limit, the
// digest's subject counts what is still wrong, and its body lists those first, then one line
// for each that came and went, then how many alerts it stands for.
TEST_F(AlertingTest, TheDigestListsWhatIsStillWrongFirst) {
  moduledb::Services services;
  for (std::uint64_t i = 0; i < 24; ++i) {
    services.emplace(fmt::format("svc{:02}", i), moduledb::Service{100 + i, fmt::format("Site {:02}", i)});
  }
  mmonit::MaintenancePaths quiet{dir_.File("no-installer"), dir_.File("no-backup"), dir_.File("no-dpkg"),
                                 dir_.Mkdir("proc24")};
  auto reader = mmonit::Reader::New(services, dir_.File("mtab"), quiet);
  ASSERT_TRUE(reader.has_value());
  alerts::Policy p = noLimits();
  p.burstMails = 10;
  p.burstSeconds = 300;
  std::int64_t wall = static_cast<std::int64_t>(kT) * 1000;
  courier_ = mailer::Courier::New(mailer_, dir_.File("state"), dir_.File("state/outbox"), {}, LedgerTables());
  const auto a = Alerting::New(mailer_, *courier_, *reader, p, dir_.File("state/ledger"),
                               Clock{[&] { return wall; }, [&] { return wall; }});
  // Every report has every service's status, as the agent's own: one missing from three reports
  // would no longer be monitored.
  std::vector<bool> isDown(24, false);
  const auto post = [&](int i, bool down, std::uint64_t at) {
    const std::string name = fmt::format("svc{:02}", i);
    const moduledb::Service& s = services.at(name);
    isDown[static_cast<std::size_t>(i)] = down;
    mmonit::Events e;
    for (int j = 0; j < 24; ++j) {
      const std::string n = fmt::format("svc{:02}", j);
      e.statuses.push_back(mmonit::ServiceStatus{n, mmonit::kTypeProcess, isDown[static_cast<std::size_t>(j)] ? 512 : 0,
                                                 1, at, services.at(n), std::nullopt, std::nullopt});
    }
    e.service = moduledb::ServiceEvent{at, s.Id, down ? names::kNonwork : names::kRecoverWork, s.Label};
    e.origin = mmonit::EventOrigin{"agent", name, 512U, down ? 1 : 0, static_cast<std::int64_t>(at), 0};
    wall = static_cast<std::int64_t>(at) * 1000;
    a->takeReport(e, *db_);
  };
  for (int i = 0; i < 24; ++i) post(i, true, kT + static_cast<std::uint64_t>(i));
  for (int i = 3; i < 24; ++i) post(i, false, kT + 30 + static_cast<std::uint64_t>(i));
  wall = static_cast<std::int64_t>(kT + 301) * 1000;
  a->tick();

  const auto subjects = queued();
  ASSERT_EQ(subjects.size(), 11U) << "10 mails, then the digest";
  // Held: 14 downs and 21 starts.
  EXPECT_EQ(subjects.back(), "3 still wrong, 35 alerts on web1");
  const std::string body = bodies(dir_.File("state/outbox")).back();
  const std::string intro =
      "Alerts past the limit of 10 within 5 minutes on host web1 were held back; here they are summed up.\r\n"
      "\r\nStill wrong now:\r\n"
      "Site 00: down since " +
      mailer::DateTimeText(kT) +
      "\r\n"
      "Site 01: down since " +
      mailer::DateTimeText(kT + 1) +
      "\r\n"
      "Site 02: down since " +
      mailer::DateTimeText(kT + 2) +
      "\r\n"
      "\r\nCame and went within the window:\r\n";
  EXPECT_TRUE(body.starts_with(intro)) << body;
  // Mailed down, its start held: from the incident's start; both held: the same.
  const auto clock = [](std::uint64_t t) { return mailer::formatTime(util::ToLocal(static_cast<std::int64_t>(t))); };
  EXPECT_NE(body.find("\r\nSite 03: down from " + clock(kT + 3) + " to " + clock(kT + 33) + " (30 seconds)\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("\r\nSite 23: down from " + clock(kT + 23) + " to " + clock(kT + 53) + " (30 seconds)\r\n"),
            std::string::npos);
  EXPECT_EQ(body.find("Other alerts held back:"), std::string::npos) << "every held alert is told above";
  EXPECT_TRUE(body.ends_with("\r\n35 alerts held back in all, the first on " + mailer::DateTimeText(kT + 10) + "."))
      << body;
  std::size_t lines = 0;
  for (std::size_t at = body.find(": down from "); at != std::string::npos; at = body.find(": down from ", at + 1))
    ++lines;
  EXPECT_EQ(lines, 21U) << "one line for each that came and went";
}

// An upgrade: the ledger file of the last release moves into the state file, its incidents,
// mutes and replay keys with it, and goes; an incident it held open counts as told, so its
// recovery is mailed.
TEST_F(AlertingTest, TheLedgerFileOfTheLastReleaseMovesIntoTheStateFile) {
  std::filesystem::create_directories(dir_.File("state"));
  {
    auto old = sqlite::Database::open(dir_.File("state/ledger"), std::chrono::seconds(5));
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(
        old->exec("CREATE TABLE incident (kind INTEGER NOT NULL, name TEXT NOT NULL, condition INTEGER NOT NULL,"
                  " since INTEGER NOT NULL, next_reminder INTEGER NOT NULL, subject TEXT NOT NULL,"
                  " body TEXT NOT NULL DEFAULT '', PRIMARY KEY (kind, name, condition));"
                  "CREATE TABLE mute (name TEXT PRIMARY KEY, since INTEGER NOT NULL, until INTEGER NOT NULL,"
                  " reason TEXT NOT NULL);"
                  "CREATE TABLE flap (kind INTEGER NOT NULL, name TEXT NOT NULL, changes TEXT NOT NULL,"
                  " flapping INTEGER NOT NULL, held INTEGER NOT NULL, last_change INTEGER NOT NULL,"
                  " last_subject TEXT NOT NULL, PRIMARY KEY (kind, name));"
                  "CREATE TABLE burst (id INTEGER PRIMARY KEY CHECK (id = 1), window_start INTEGER NOT NULL,"
                  " sent INTEGER NOT NULL);"
                  "CREATE TABLE held (position INTEGER PRIMARY KEY, at INTEGER NOT NULL, subject TEXT NOT NULL);"
                  "CREATE TABLE replay (key TEXT PRIMARY KEY, seen INTEGER NOT NULL) WITHOUT ROWID;")
            .has_value());
    // The event's key as the collector makes it: monit id, service, event id, state, time.
    const std::string key = fmt::format("agent{0}nginx{0}512{0}1{0}{1}{0}0", '\x1f', kT);
    const std::string insert = fmt::format(
        "INSERT INTO incident VALUES (0, 'nginx', 0, {0}, 0, 'Web server on web1 is down', 'body');"
        "INSERT INTO mute VALUES ('mysql', {0}, {1}, 'upgrade');"
        "INSERT INTO replay VALUES ('{2}', {0});",
        kT, kT + 86400, key);
    ASSERT_TRUE(old->exec(insert.c_str()).has_value());
  }
  const auto a = alerting(noLimits());
  ASSERT_EQ(a->openIncidents().size(), 1U);
  EXPECT_EQ(a->openIncidents()[0].subject, "Web server on web1 is down");
  ASSERT_EQ(a->mutes().size(), 1U);
  EXPECT_EQ(a->mutes()[0].reason, "upgrade");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("state/ledger"))) << "the old file stays behind";
  a->takeReport(event(names::kNonwork, kT), *db_);
  EXPECT_TRUE(rows().empty()) << "its replay key came along: the event is a replay";
  a->takeReport(event(names::kRecoverWork, kT + 60), *db_);
  EXPECT_EQ(queued(), (std::vector<std::string>{"Web server on web1 has been started"}));
}

}  // namespace
}  // namespace alerts
