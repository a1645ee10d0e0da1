// trelvikctl's commands at places of a test's own: with no collector (the outbox and the
// ledger read, mutes written for the next start), with a control server standing in for one,
// and check against real module databases.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "alerts/ledger_file.h"
#include "control/control.h"
#include "ctl/ctl.h"
#include "ctl/format.h"
#include "mailer/outbox.h"
#include "sqlite/sqlite.h"
#include "support/certificates.h"
#include "support/env.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "util/sys.h"
#include "util/time.h"

namespace ctl {
namespace {

using test_support::TempDir;

// What one command left behind. The two streams are kept apart so that a test can tell an error
// from a result.
struct Ran {
  int status = 0;
  std::string out;
  std::string err;
};

// Gives each test its own folder and a set of places under it, and runs commands in the test's own
// process through the real parser. googletest builds a new fixture for every test, so nothing
// written under dir_ by one test is seen by the next; the certificate alone is shared.
class CommandsTest : public ::testing::Test {
 protected:
  // Sets paths and makes neither the state folder nor a database. Tests rely on that: several
  // check that a command did not create a file, which means something only if the set-up has not
  // made it either.
  void SetUp() override {
    places_.socket = dir_.path() + "/run/control.sock";
    places_.stateDir = dir_.path() + "/state";
    places_.outbox = places_.stateDir + "/outbox.sqlite3";
    places_.lock = places_.stateDir + "/collector.lock";
    // Bounds the wait for a collector that holds its lock but does not answer.
    // ACollectorThatHoldsItsLockButDoesNotAnswerYetIsNotWrittenPast runs several commands in that
    // state, so a larger value would slow it down.
    places_.startingLimit = std::chrono::milliseconds(300);
    places_.moduleDatabase = dir_.path() + "/vardell.sqlite3";
    places_.settingsFile = dir_.path() + "/trelvik.conf";
    places_.cert = Certificate();
  }

  // One certificate and key for every test: made once, read by check as start-up reads -cert.
  static std::string Certificate() {
    // Never deleted, so its destructor does not run and the certificate does not go away with any
    // one test's dir_.
    static test_support::TempDir* dir = new test_support::TempDir();
    // Initialised on the first call and reused after that. It must come after dir, whose path it
    // needs.
    static const std::string file =
        test_support::MakeCertificates(dir->path(), {"localhost"}).servers.at("localhost").certAndKey;
    return file;
  }

  // Runs one command line as the tool would: parse first, and call ctl::Run only if the parser
  // says so. Help and usage errors stop before that, and the text of both lands in err, so err is
  // not proof of a failure; status is.
  Ran Do(const std::vector<std::string_view>& args) {
    const ParsedLine p = ParseCommandLine(args);
    Ran r;
    if (p.outcome != ParsedLine::Outcome::Run) {
      r.status = p.outcome == ParsedLine::Outcome::Usage ? kExitUsage : kExitOk;
      r.err = p.text;
      return r;
    }
    // Both sinks append, since a command may write its output in several pieces. They hold r by
    // reference, so o must not outlive it.
    const Output o{[&r](std::string_view t) { r.out += t; }, [&r](std::string_view t) { r.err += t; }};
    r.status = ctl::Run(p.invocation, places_, o);
    return r;
  }

  // Reads the mutes from the ledger's file itself, not through a command, so a test sees what was
  // really stored. A file that cannot be opened counts as no mutes: an empty result does not prove
  // that the file exists.
  std::vector<alerts::Mute> Mutes() {
    auto file = alerts::LedgerFile::openReadOnly(places_.outbox);
    if (!file) return {};
    return (*file)->load()->mutes;
  }

  // Builds a module database from the schema the end-to-end tests use, with one row per parameter.
  // It does not clear an earlier file, so a test that calls it repeatedly has to remove the old
  // one first. A failed ASSERT in here ends this helper alone; the calling test runs on.
  void ModuleDatabase(const std::map<std::string, std::string>& params) {
    auto db = sqlite::Database::open(places_.moduleDatabase, std::chrono::seconds(1));
    ASSERT_TRUE(db.has_value());
    const std::string schema = test_support::ReadFile(TRELVIK_SOURCE_DIR "/tests/e2e/schema.sql");
    ASSERT_TRUE(db->exec(schema.c_str()).has_value());
    for (const auto& [k, v] : params) {
      // Values are bound, not pasted into the SQL, so quotes or an empty string need no care. The
      // chain stops at the first step that fails.
      auto st = sqlite::Statement::prepare(*db, "INSERT INTO module_vardell_param (param, val) VALUES (?, ?)");
      ASSERT_TRUE(st && st->bindText(1, k) && st->bindText(2, v) && st->step());
    }
  }

  TempDir dir_;
  // A test may change single places after SetUp, as the certificate test does with cert.
  Places places_;
};

// One story in fixed order: each command meets the state its predecessor left. Status changes
// nothing, mute creates the folder and the ledger, unmute empties the ledger again.
TEST_F(CommandsTest, WithoutACollectorMutesWaitInTheLedgerForTheNextStart) {
  test_support::ScopedEnv tz("TZ", "UTC");
  // Makes sure the folder is missing beforehand, so that the same check after status says
  // something about status.
  EXPECT_FALSE(std::filesystem::exists(places_.stateDir));
  Ran r = Do({"status"});
  EXPECT_EQ(r.status, kExitNotRunning) << r.err;
  EXPECT_NE(r.out.find("trelvik is not running"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(places_.stateDir)) << "status made the state folder";

  // Taken before the command runs, so the mute's start can be no earlier. The exact second is
  // unknown; the end is therefore checked against the stored start, 7200 seconds later for 2h.
  const std::uint64_t before = util::NowSeconds();
  r = Do({"mute", "dev/sda1", "2h", "--reason", "disk swap"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_NE(r.out.find("trelvik is not running: muted /dev/sda1 until"), std::string::npos) << r.out;
  // owner_all is mode 0700: the folder that mute makes is open to its owner alone.
  EXPECT_EQ(std::filesystem::status(places_.stateDir).permissions(), std::filesystem::perms::owner_all);
  auto mutes = Mutes();
  // Stops here if the count is wrong, since the lines below index the first element.
  ASSERT_EQ(mutes.size(), 1u);
  EXPECT_EQ(mutes[0].name, "/dev/sda1");
  EXPECT_EQ(mutes[0].reason, "disk swap");
  EXPECT_GE(mutes[0].since, before);
  EXPECT_EQ(mutes[0].until, mutes[0].since + 7200);

  r = Do({"status"});
  // The mute is listed, but the status stays that of a collector that is not running.
  EXPECT_EQ(r.status, kExitNotRunning);
  EXPECT_NE(r.out.find("  /dev/sda1  "), std::string::npos) << r.out;
  // "1 h 59 min" once a second has passed since the mute was set (a slow run, a sanitizer).
  EXPECT_TRUE(r.out.find("(in 2 h)  disk swap\n") != std::string::npos ||
              r.out.find("(in 1 h 59 min)  disk swap\n") != std::string::npos)
      << r.out;

  // Unmuted by the ledger's own rule; what it held is released at the collector's next start.
  r = Do({"unmute", "/dev/sda1"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_TRUE(Mutes().empty());
  // A name without a mute fails with kExitFailed, not kExitNotRunning: the ledger could be asked,
  // and the answer was no.
  r = Do({"unmute", "nginx"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "trelvikctl: nginx is not muted\n");

  // Unlike mute and unmute, flush and resolve cannot be done through the file, so without a
  // collector they end with kExitNotRunning and say why.
  r = Do({"flush"});
  EXPECT_EQ(r.status, kExitNotRunning);
  EXPECT_EQ(r.err, "trelvikctl: trelvik is not running; queued mail is tried when it starts\n");
  r = Do({"resolve", "nginx"});
  EXPECT_EQ(r.status, kExitNotRunning);
  EXPECT_EQ(r.err, "trelvikctl: trelvik is not running; resolve needs the running collector\n");

  // Wrong usage changes nothing.
  r = Do({"mute", "nginx", "31d"});
  EXPECT_EQ(r.status, kExitUsage);
  EXPECT_TRUE(Mutes().empty());
}

// First a queue without an outbox, which must print an empty list and create nothing. Then an
// alert and its incident are written straight into the file and shown three ways: JSON, table and
// status.
TEST_F(CommandsTest, WithoutACollectorTheQueueIsReadFromTheOutbox) {
  test_support::ScopedEnv tz("TZ", "UTC");
  Ran r = Do({"queue", "--json"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_FALSE(std::filesystem::exists(places_.outbox)) << "queue made an outbox";
  {
    std::filesystem::create_directories(places_.stateDir);
    // opened lives in this block, so the outbox is closed again before the ledger opens the same
    // file and the commands read it.
    auto opened = mailer::Outbox::open(places_.outbox);
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    mailer::QueuedAlert a;
    a.id = 7;
    a.kind = mailer::Alert::Kind::Service;
    // Milliseconds here, seconds in the output: 1765700200000 becomes 1765700200, which is
    // 2025-12-14 08:16:40 in UTC.
    a.queuedMs = 1765700200000;
    a.subject = "nginx on \"web1\" is down";
    mailer::Delivery waiting;
    waiting.server = "127.0.0.1:25";
    waiting.attempts = 2;
    // The line break tests both forms: JSON must escape it, while the table must turn it into a
    // space to keep the row on one line.
    waiting.lastError = "451 4.3.0 try later\nsecond line";
    mailer::Delivery done;
    done.server = "relay:587";
    // One delivery is done and the other still waits, so the mail as a whole counts as waiting.
    // The finished one has no next try: null in JSON, a dash in the table.
    done.state = mailer::Delivery::State::Delivered;
    done.attempts = 1;
    a.deliveries = {waiting, done};
    ASSERT_TRUE(opened->outbox->insert(a, "Message-ID: <1.aa@web1>\r\nReferences: x\r\n\r\nthe message").has_value());
  }
  {
    // Its incident, open and acknowledged until it closes, in the ledger's tables beside it.
    auto ledger = alerts::LedgerFile::open(places_.outbox);
    ASSERT_TRUE(ledger.has_value());
    alerts::Writes w;
    alerts::Incident i;
    i.key = alerts::Key{alerts::Kind::Service, "nginx"};
    i.since = 1765700200;
    i.subject = "nginx on \"web1\" is down";
    i.ackedUntil = alerts::kUntilClosed;
    // The same id as in the stored message's Message-ID header. The output shows it without the
    // angle brackets, as 1.aa.
    i.thread = "<1.aa@web1>";
    w.incidents.push_back(i);
    ASSERT_TRUE(ledger->file->write(w).has_value());
  }
  r = Do({"queue", "--json"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  // Compares the whole output, so a change in the order of the keys, the spacing or the quoting
  // shows up. With no collector there is no backoff to read, hence "at start" as the next try.
  EXPECT_EQ(r.out,
            "[\n"
            R"(  {"id": 7, "queued": "2025-12-14T08:16:40Z", "queued_epoch": 1765700200, "kind": "service", )"
            R"("subject": "nginx on \"web1\" is down", "deliveries": [)"
            R"({"server": "127.0.0.1:25", "state": "waiting", "attempts": 2, "next_try": "at start", )"
            R"("last_error": "451 4.3.0 try later\nsecond line"}, )"
            R"({"server": "relay:587", "state": "delivered", "attempts": 1, "next_try": null, "last_error": null}], )"
            R"("incident": {"id": "1.aa", "acked_until": "until closed"}})"
            "\n]\n");
  r = Do({"queue"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  // The second delivery's row leaves the mail's own columns blank. The closing line counts mails,
  // not deliveries: two rows, one mail.
  EXPECT_EQ(
      r.out,
      "QUEUED                   KIND     SUBJECT                  SERVER        STATE      ATTEMPTS  NEXT TRY  "
      "LAST ERROR\n"
      "2025-12-14 08:16:40 UTC  service  nginx on \"web1\" is down  127.0.0.1:25  waiting    2         at start  "
      "451 4.3.0 try later second line\n"
      "                                                           relay:587     delivered  1         -         -\n"
      "\n"
      "1 alert mail waiting; trelvik is not running: they are tried when it starts.\n");
  r = Do({"status"});
  EXPECT_EQ(r.status, kExitNotRunning);
  // The 1 is the number of mails waiting for this server, not the 2 attempts made so far.
  EXPECT_NE(r.out.find("  127.0.0.1:25  1        451 4.3.0 try later second line\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Alert mails waiting: 1\n"), std::string::npos) << r.out;
}

// A control server with stand-in hooks in place of the collector: what each command asks and
// shows, and how the queue takes its next tries from the entries' backoff.
TEST_F(CommandsTest, WithACollectorTheCommandsAskIt) {
  test_support::ScopedEnv tz("TZ", "UTC");
  // Read once and handed out by the .now hook too, so the times of a mute can be compared exactly,
  // without allowing for a second that passes meanwhile.
  const std::uint64_t now = util::NowSeconds();
  std::vector<alerts::Mute> muted;
  int flushes = 0;
  // The hooks hold muted and flushes by reference and are themselves held that way by the server.
  // All of them are declared before it, so the server is destroyed first and cannot call into
  // something already gone.
  const control::ControlHooks hooks{
      .status =
          [&] {
            control::ControlFacts f;
            f.pid = 77;
            f.version = "9.9";
            f.started = now - 600;
            f.waiting = 1;
            // The first entry is backing off for 300 more seconds after 2 failures, with 1 mail
            // waiting; status shows this as "(in 5 min)", 2 and 1. The second has zeros throughout
            // and shows as healthy.
            f.entries = {mailer::EntrySnapshot{"127.0.0.1:25", 2, now + 300, "connect: refused", 1},
                         mailer::EntrySnapshot{"relay:587", 0, 0, "", 0}};
            return f;
          },
      .flush =
          [&] {
            ++flushes;
            return std::size_t{1};
          },
      .mute = [&](alerts::Mute m) { muted.push_back(std::move(m)); },
      .unmute = [](const std::string& name) { return name == "nginx"; },
      .resolve = [](const std::string& name, const std::string&) { return std::size_t{name == "nginx" ? 1U : 0U}; },
      .ack = [](const std::string& name, std::uint64_t) { return std::size_t{name == "nginx" ? 1U : 0U}; },
      .now = [now] { return now; },
  };
  // The collector holds its lock.
  std::filesystem::create_directories(places_.stateDir);
  // Has to stay in scope until the end of the test: the lock belongs to this open file.
  auto lock = util::sys::Open(places_.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(lock.has_value());
  // The dereferenced result must be true as well: the call can succeed without getting the lock.
  ASSERT_TRUE(*util::sys::TryLockExclusive(lock->get()));
  // Passes requests to the real answerControl, so the protocol on both sides is tested and just
  // the collector's work is replaced.
  auto server = control::ControlServer::start(dir_.path() + "/run", places_.socket,
                                              [&](std::string_view r) { return control::answerControl(hooks, r); });
  ASSERT_TRUE(server.has_value()) << server.error().text;

  Ran r = Do({"status"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_NE(r.out.find("trelvik is running: pid 77, version 9.9, started"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Last report: none since the start\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  127.0.0.1:25  backing off until"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(in 5 min)  2         1        connect: refused\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  relay:587     healthy"), std::string::npos) << r.out;

  r = Do({"flush"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.out, "Every mail server entry is tried now; 1 alert mail waiting.\n");
  EXPECT_EQ(flushes, 1);

  r = Do({"mute", "nginx", "90s", "--reason", "upgrade"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  ASSERT_EQ(muted.size(), 1u);
  // 90s gives an end of now + 90. The whole struct is compared, so the name and the reason must
  // arrive unchanged too.
  EXPECT_EQ(muted[0], (alerts::Mute{"nginx", now, now + 90, "upgrade"}));
  EXPECT_TRUE(Mutes().empty()) << "a running collector's mute went to the file";
  EXPECT_EQ(Do({"unmute", "nginx"}).status, kExitOk);
  // The .unmute hook returns false for any name but nginx, and the tool must turn that into a
  // failure.
  r = Do({"unmute", "apache"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "trelvikctl: apache is not muted\n");

  r = Do({"resolve", "nginx", "--reason", "taken away"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.out, "Resolved 1 incident of nginx: each was mailed as resolved by hand.\n");
  // The .ack hook returns 0 here. Nothing matched is a failure, not a success with a count of
  // zero.
  r = Do({"ack", "apache"});
  EXPECT_EQ(r.status, kExitFailed);
  EXPECT_EQ(r.err, "trelvikctl: nothing of apache is open\n");
  r = Do({"ack", "nginx"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.out, "Acknowledged 1 incident of nginx: no reminders until it closes.\n");

  {
    // The mails come from this file even while a collector runs; the times of the next tries come
    // from the status hook's entries. Both deliveries are new, with no attempts, so the difference
    // between them below can stem from nothing but the entries.
    auto opened = mailer::Outbox::open(places_.outbox);
    ASSERT_TRUE(opened.has_value());
    mailer::QueuedAlert a;
    a.id = 1;
    a.queuedMs = static_cast<std::int64_t>(now) * 1000;
    a.subject = "s";
    mailer::Delivery d1, d2;
    d1.server = "127.0.0.1:25";
    d2.server = "relay:587";
    a.deliveries = {d1, d2};
    ASSERT_TRUE(opened->outbox->insert(a, "m").has_value());
  }
  r = Do({"queue", "--json"});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  // The entry for this server backs off until now + 300, so that is the delivery's next try. The
  // other entry's time is 0, which reads as "now".
  EXPECT_NE(r.out.find(R"("server": "127.0.0.1:25", "state": "waiting", "attempts": 0, "next_try": ")" +
                       Rfc3339(now + 300) + "\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"("server": "relay:587", "state": "waiting", "attempts": 0, "next_try": "now")"),
            std::string::npos)
      << r.out;
}

// A collector holds its lock but has no socket yet (it is starting): a change is never written
// where it would not read it; the tool waits a little, then says so with status 3.
TEST_F(CommandsTest, ACollectorThatHoldsItsLockButDoesNotAnswerYetIsNotWrittenPast) {
  std::filesystem::create_directories(places_.stateDir);
  auto lock = util::sys::Open(places_.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(*util::sys::TryLockExclusive(lock->get()));
  // The first list spells out its type; the bare braces after it take theirs from that one.
  for (const std::vector<std::string_view>& args :
       {std::vector<std::string_view>{"mute", "nginx", "1h"}, {"unmute", "nginx"}, {"resolve", "nginx"}, {"flush"}}) {
    SCOPED_TRACE(args[0]);
    const Ran r = Do(args);
    EXPECT_EQ(r.status, kExitNotRunning);
    EXPECT_NE(r.err.find("trelvik is running (it holds"), std::string::npos) << r.err;
  }
  // Comes after all the commands above, mute included: a missing outbox shows that none of them
  // wrote to the file.
  EXPECT_FALSE(std::filesystem::exists(places_.outbox)) << "written past a starting collector";
  // Status differs from the commands above: it has nothing to change, so it reports the starting
  // collector and succeeds.
  const Ran r = Do({"status"});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_NE(r.out.find("trelvik is starting"), std::string::npos) << r.out;
}

// Each case sets up its database and settings file afresh, runs check and looks for pieces of its
// output that must, or must not, be there.
TEST_F(CommandsTest, CheckReadsTheSettingsAsStartUpDoes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    // False means no database file at all, which is not the same as a database without parameters.
    bool database;
    int status;
    std::vector<std::string> shown;
    // Texts that must not appear, such as a password in clear, a setting that lost to the
    // database, or a warning where none is due.
    std::vector<std::string> hidden;
    const char* file = nullptr;  // the settings file's text; none: no file
  };
  const Case cases[] = {
      {"sound",
       {{"trelvik_port", "8443"}, {"monit_password", "s3cret"}, {"mail_servers", "a:25, b:587"}},
       true,
       kExitOk,
       {"trelvik_port            8443         module database", "monit_password          ********     module database",
        "mail_servers            a:25, b:587  module database",
        "mail_tls                (not set)    -                default: auto\n",
        "The collector would start, listening on 127.0.0.1:8443.\n"},
       {"s3cret", "WARN"}},
      // What a fleet's configuration management sets: the module database's own value wins.
      {"the settings file",
       {{"trelvik_port", "8443"}, {"mail_tls", "off"}},
       true,
       kExitOk,
       {"trelvik_port            8443       module database\n", "mail_tls                off        module database\n",
        "hostname                web7       settings file\n", "monit_password          ********   settings file\n",
        "WARN: Ignored a line of the settings file (line 4: just words)\n",
        "The collector would start, listening on 127.0.0.1:8443.\n"},
       {"hunter2", "9999"},
       "# fleet defaults\n  hostname = web7  \ntrelvik_port=9999\njust words\nmonit_password = hunter2\n\nmail_tls = verify\n"},
      {"a bad value only warns",
       {{"trelvik_port", "8443"}, {"mail_tls", "maybe"}, {"alert_flap_minutes", "0"}, {"mail_retyr_seconds", "5"}},
       true,
       kExitOk,
       {"mail_tls                maybe      module database  WARN: Invalid mail_tls, using the default (auto)\n",
        "alert_flap_minutes      0          module database  WARN: Invalid alert_flap_minutes, using the default (30)\n",
        "Keys the collector does not read: mail_retyr_seconds\n", "The collector would start"},
       {}},
      {"no port",
       {{"monit_login", "monit"}},
       true,
       kExitFailed,
       {"trelvik_port            (not set)",
        "The collector would not start: Cannot start server: 'trelvik_port' does not exist in the database\n"},
       {}},
      {"an empty port",
       {{"trelvik_port", ""}},
       true,
       kExitFailed,
       {"trelvik_port            \"\"",
        "The collector would not start: Cannot start server: 'trelvik_port' is empty in the database\n"},
       {}},
      {"no database",
       {},
       false,
       kExitFailed,
       {"The collector would not start: Failed to fetch data from the SQLite "
        "database: the database file "},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. A file that is not there is no error for remove.
    std::filesystem::remove(places_.moduleDatabase);
    if (c.database) ModuleDatabase(c.params);
    std::filesystem::remove(places_.settingsFile);
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before check reads it.
    if (c.file != nullptr) std::ofstream(places_.settingsFile) << c.file;
    const Ran r = Do({"check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    for (const std::string& s : c.hidden) EXPECT_EQ(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    // Even the reason why the collector would not start goes to standard output: it is the result
    // of check, not an error of the tool.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::filesystem::exists(places_.moduleDatabase), c.database) << "check made the database";
  }
}

// The certificate is read as start-up reads -cert: one that does not load stops it.
TEST_F(CommandsTest, CheckLoadsTheCertificateAsStartUpDoes) {
  // A sound port, so the certificate alone decides how both runs end.
  ModuleDatabase({{"trelvik_port", "8443"}});
  const std::string missing = dir_.path() + "/missing.pem";
  places_.cert = missing;
  Ran r = Do({"check"});
  EXPECT_EQ(r.status, kExitFailed) << r.out;
  // The text after the last colon is left out of the comparison, as it gives the cause of the
  // failure.
  EXPECT_NE(r.out.find("Certificate and key: " + missing +
                       "\nThe collector would not start: Failed to bind to the "
                       "'127.0.0.1:8443': "),
            std::string::npos)
      << r.out;
  // places_.cert still names the missing file, so success here shows that --cert takes precedence.
  // The view of Certificate()'s temporary string stays valid until this statement ends, which
  // covers the whole call.
  r = Do({"check", "--cert", Certificate()});
  EXPECT_EQ(r.status, kExitOk) << r.out;
  EXPECT_NE(r.out.find("Certificate and key: " + Certificate() + " (they load)\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace ctl
