// The outbox and its sender against scripted SMTP servers over real sockets, with a real
// SQLite file: what is tried again and when, what never is, the order per server entry, the
// bounds, and what survives a restart or a damaged file.
#include "mailer/courier.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "peers.h"
#include "sqlite/sqlite.h"
#include "support/log_capture.h"

namespace mailer {
namespace {

using mailer_test::Script;
using mailer_test::ScriptedPeer;
using mailer_test::TempDir;
using moduledb::DiskEvent;
using moduledb::DiskEventName;
using moduledb::ServiceEvent;
using moduledb::ServiceEventName;
using test_support::LogCapture;
using namespace std::chrono_literals;

class CourierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::map<std::string, Script> scenarios = {
        {"ok", {}},
        {"ok2", {}},
        // Greylisting: each message body is turned away for now the first time it comes, so
        // every test that uses it sends alerts of its own.
        {"greylist", {{"greylist", "yes"}}},
        {"busy", {{"mail", "451 4.3.0 try later"}}},
        {"refused", {{"mail", "550 5.7.1 relaying denied"}}},
        {"quit_wrong", {{"quit", "250 ok bye"}}},
        {"drip", {{"drip", "yes"}}},
        {"silent", {{"greeting", std::nullopt}}},
        {"slow_eod", {{"eod_delay", "1.0"}}},
        // The answer to the data in four lines, 0.6 s apart.
        {"dripping_eod", {{"eod", "250-one\r\n250-two\r\n250-three\r\n250 queued"}, {"eod_lines_every", "0.6"}}},
        {"slow_quit", {{"quit_delay", "3"}}},
        // Turned away once (421 to the first connection), then quick or slow to take mail.
        {"once_busy", {{"first_greeting", "421 4.3.2 not now"}}},
        {"once_busy_slow", {{"first_greeting", "421 4.3.2 not now"}, {"eod_delay", "0.5"}}},
        {"once_busy_b", {{"first_greeting", "421 4.3.2 not now"}}},
        // Takes its time over the data, then asks for it again later.
        {"slow_then_later", {{"eod_delay", "1.5"}, {"eod", "451 4.3.0 try later"}}},
    };
    peer_ = new ScriptedPeer(dir_->path(), scenarios);
  }
  static void TearDownTestSuite() {
    delete peer_;
    delete dir_;
  }
  void SetUp() override {
    for (const char* s :
         {"ok", "ok2", "greylist", "busy", "refused", "quit_wrong", "drip", "silent", "slow_eod", "dripping_eod",
          "slow_quit", "once_busy", "once_busy_slow", "once_busy_b", "slow_then_later"}) {
      peer_->Take(s);
    }
  }

  static std::string Entry(const std::string& scenario) { return "127.0.0.1:" + std::to_string(peer_->port(scenario)); }
  static Mailer MakeMailer(const std::vector<std::string>& scenarios, Timeouts timeouts = {}) {
    std::string servers;
    for (const std::string& s : scenarios) {
      if (!servers.empty()) servers += ',';
      servers += Entry(s);
    }
    return Mailer::New(mailer_test::MailFor({{"mail_servers", servers}}), timeouts);
  }
  // Replies must come within 400 ms; the reply to the data gets its own, longer limit.
  static Timeouts ShortReplies() {
    Timeouts t;
    t.reply = 400ms;
    return t;
  }
  // The alerts the outbox file holds, read through a connection of its own.
  std::size_t StoredAlerts() const {
    auto opened = Outbox::open(Outbox());
    if (!opened) return 9999;
    auto rows = opened->outbox->load();
    return rows ? rows->size() : 9999;
  }
  static RetryPolicy Retries(std::chrono::seconds first) {
    RetryPolicy p;
    p.first = first;
    return p;
  }
  std::unique_ptr<Courier> MakeCourier(const Mailer& m, RetryPolicy policy = Retries(1s)) {
    return Courier::New(m, state_.path() + "/state", Outbox(), policy);
  }
  std::string Outbox() const { return state_.path() + "/state/outbox.sqlite3"; }

  static ServiceEvent Down(std::string label = "nginx") {
    return ServiceEvent{0, 3, ServiceEventName("NONWORK"), std::move(label)};
  }
  static DiskEvent Unmounted(std::string device = "/dev/sdb1") {
    return DiskEvent{0, DiskEventName("UNMOUNTED"), std::move(device), {}, {}, {}, {}, {}};
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static int Deliveries(const std::string& transcript) { return Count(transcript, "\r\n.\r\n"); }
  static int Connections(const std::string& transcript) { return Count(transcript, "--- connection\n"); }

  // Polls until `done` holds, for at most 15 s.
  static bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 1500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
  static bool Drained(Courier& c) {
    return Eventually([&] { return c.Waiting() == std::optional<std::size_t>(0); });
  }
  static bool Logged(const LogCapture& log, const std::string& text) {
    return Eventually([&] { return log.Text().find(text) != std::string::npos; });
  }

  TempDir state_;
  static TempDir* dir_;
  static ScriptedPeer* peer_;
};

TempDir* CourierTest::dir_ = nullptr;
ScriptedPeer* CourierTest::peer_ = nullptr;

TEST_F(CourierTest, GreylistedMailIsDeliveredOnTheRetry) {
  LogCapture log;
  const Mailer m = MakeMailer({"greylist"});
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down("greylisted"));
  ASSERT_TRUE(Drained(*c));
  const std::string t = peer_->Take("greylist");
  EXPECT_EQ(Connections(t), 2);
  EXPECT_EQ(Deliveries(t), 2) << "the data of both tries, the second one taken";
  const std::string text = log.Text();
  EXPECT_NE(text.find("level=WARN msg=\"Alert mail deferred\" subject=\"greylisted on web1 is down\" server=" +
                      Entry("greylist") + " attempt=1 retry_in=1s error=\"451 4.7.1 greylisted, try again\""),
            std::string::npos)
      << text;
  // The first pass's failure is reported once, as before there was a second try.
  EXPECT_EQ(Count(text,
                  "level=ERROR msg=\"Failed to send service event mail message\" "
                  "error=\"451 4.7.1 greylisted, try again\""),
            1)
      << text;
  EXPECT_NE(
      text.find("level=INFO msg=\"Delivered a deferred alert mail\" subject=\"greylisted on web1 is down\" server=" +
                Entry("greylist") + " attempts=2 delay="),
      std::string::npos)
      << text;
}

// What the operator sees of each entry, and a flush: the entry backing off is tried again at
// once (and backs off again, its failures counted on), the one that refused the alert for
// good is not asked again.
TEST_F(CourierTest, EntriesTellTheirStateAndAFlushEndsEveryBackoff) {
  LogCapture log;
  const Mailer m = MakeMailer({"busy", "refused", "ok"});
  auto c = MakeCourier(m, Retries(600s));
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Logged(log, "msg=\"Alert mail deferred\""));
  ASSERT_TRUE(Logged(log, "msg=\"Gave up on an alert mail\""));
  // The healthy entry has delivered (nothing waits for it), the busy one has failed once.
  ASSERT_TRUE(Eventually([&] { return c->Entries()[2].waiting == 0 && c->Entries()[0].failures == 1; }));
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<EntrySnapshot> e = c->Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].server, Entry("busy"));
  EXPECT_EQ(e[0].lastError, "451 4.3.0 try later");
  EXPECT_EQ(e[0].waiting, 1u);
  EXPECT_GE(e[0].backoffUntil, now + 590);
  EXPECT_LE(e[0].backoffUntil, now + 601);
  EXPECT_EQ(e[1].failures, 0) << "a refusal for good backs nothing off";
  EXPECT_EQ(e[1].backoffUntil, 0u);
  EXPECT_EQ(e[1].lastError, "550 5.7.1 relaying denied");
  EXPECT_EQ(e[1].waiting, 0u);
  EXPECT_EQ(e[2].backoffUntil, 0u);
  EXPECT_EQ(e[2].lastError, "");
  EXPECT_EQ(e[2].waiting, 0u);
  EXPECT_EQ(Connections(peer_->Take("busy")), 1);

  EXPECT_EQ(c->Flush(), 1u);
  ASSERT_TRUE(Eventually([&] { return c->Entries()[0].failures == 2; }));
  EXPECT_EQ(Connections(peer_->Take("busy")), 1);
  EXPECT_EQ(Connections(peer_->Take("refused")), 1) << "the alert it refused stays given up";
  EXPECT_GT(c->Entries()[0].backoffUntil, now + 590);
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(1));
  EXPECT_NE(log.Text().find("level=INFO msg=\"Flushed the alert mail queue\" waiting=1"), std::string::npos)
      << log.Text();
}

// The operator's tool reads the outbox beside the running collector: every waiting alert with
// each entry's state, and nothing made when there is no file.
TEST_F(CourierTest, AReadOnlyOutboxSeesWhatWaitsAndMakesNothing) {
  auto missing = Outbox::openReadOnly(Outbox());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(Outbox()));

  LogCapture log;
  const Mailer m = MakeMailer({"busy", "ok"});
  auto c = MakeCourier(m, Retries(600s));
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Logged(log, "msg=\"Alert mail deferred\""));
  ASSERT_TRUE(Eventually([&] { return c->Entries()[1].waiting == 0; }));
  auto reader = Outbox::openReadOnly(Outbox());
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  auto rows = (*reader)->load();
  ASSERT_TRUE(rows.has_value()) << rows.error().text;
  ASSERT_EQ(rows->size(), 1u);
  const QueuedAlert& a = (*rows)[0].alert;
  EXPECT_EQ(a.subject, "nginx on web1 is down");
  ASSERT_EQ(a.deliveries.size(), 2u);
  EXPECT_EQ(a.deliveries[0].server, Entry("busy"));
  EXPECT_EQ(a.deliveries[0].attempts, 1);
  EXPECT_EQ(a.deliveries[0].lastError, std::optional<std::string>("451 4.3.0 try later"));
  EXPECT_TRUE(a.deliveries[0].waiting());
  EXPECT_EQ(a.deliveries[1].state, Delivery::State::Delivered);
  EXPECT_FALSE((*reader)->remove(a.id).has_value()) << "the tool's handle writes nothing";
}

TEST_F(CourierTest, PermanentRefusalIsTriedOnce) {
  LogCapture log;
  const Mailer m = MakeMailer({"refused"});
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Drained(*c));
  std::this_thread::sleep_for(2500ms);  // two retry periods
  EXPECT_EQ(Connections(peer_->Take("refused")), 1);
  EXPECT_NE(log.Text().find("level=ERROR msg=\"Gave up on an alert mail\" subject=\"nginx on web1 is down\" server=" +
                            Entry("refused") + " attempts=1 error=\"550 5.7.1 relaying denied\""),
            std::string::npos)
      << log.Text();
}

TEST_F(CourierTest, EachEntryOfAServiceAlertKeepsItsOwnState) {
  const Mailer m = MakeMailer({"busy", "ok", "quit_wrong"});
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Eventually([] { return Connections(peer_->Take("busy")) > 0; }));
  std::this_thread::sleep_for(2500ms);  // the busy entry is tried again meanwhile
  EXPECT_GE(Connections(peer_->Take("busy")), 1);
  // The others took it once; a server that took the data and fumbled QUIT has it all the same.
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 1);
  const std::string quit = peer_->Take("quit_wrong");
  EXPECT_EQ(Connections(quit), 1);
  EXPECT_EQ(Deliveries(quit), 1);
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(1));
}

TEST_F(CourierTest, DiskAlertGoesToTheFirstEntryThatTakesIt) {
  {
    LogCapture log;
    const Mailer m = MakeMailer({"busy", "ok", "ok2"});
    auto c = MakeCourier(m);
    c->Start();
    c->PostDiskEvent(Unmounted());
    ASSERT_TRUE(Drained(*c));
    EXPECT_TRUE(
        Logged(log, "level=ERROR msg=\"Failed to send disk event mail message\" error=\"451 4.3.0 try later\""));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(Connections(peer_->Take("busy")), 1) << "taken by the next entry: not tried again";
    EXPECT_EQ(Deliveries(peer_->Take("ok")), 1);
    EXPECT_EQ(peer_->Take("ok2"), "");
  }
  {
    // Refused for good by the first, turned away for now by the second: the retry starts at
    // the second, and the second takes it.
    const Mailer m = MakeMailer({"refused", "greylist"});
    auto c = MakeCourier(m);
    c->Start();
    c->PostDiskEvent(DiskEvent{0, DiskEventName("UNMOUNTED"), "/dev/sdc1", {}, {}, {}, {}, {}});
    ASSERT_TRUE(Drained(*c));
    EXPECT_EQ(Connections(peer_->Take("refused")), 1);
    const std::string t = peer_->Take("greylist");
    EXPECT_EQ(Connections(t), 2);
    EXPECT_EQ(Deliveries(t), 2) << "the data of both tries, the second one taken";
  }
}

TEST_F(CourierTest, LaterMailToAnEntryWaitsForTheRetryOfEarlierMail) {
  const Mailer m = MakeMailer({"greylist"});
  auto c = MakeCourier(m);
  c->PostServiceEvent(Down("first"));
  c->PostServiceEvent(Down("second"));
  c->Start();
  ASSERT_TRUE(Drained(*c));
  // first (turned away); its retry, taken, and second over the same session (turned away);
  // then second's retry: second never goes out while first waits.
  const std::string t = peer_->Take("greylist");
  EXPECT_EQ(Connections(t), 3);
  const auto firstRetry = t.find("first", t.find("first") + 1);
  EXPECT_LT(firstRetry, t.find("second")) << t;
}

TEST_F(CourierTest, NoRetriesWhenTheSettingIsZero) {
  LogCapture log;
  const Mailer m = MakeMailer({"busy"});
  auto c = MakeCourier(m, Retries(0s));
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Drained(*c));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Connections(peer_->Take("busy")), 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find("msg=\"Failed to send service event mail message\""), std::string::npos) << text;
  EXPECT_EQ(text.find("deferred"), std::string::npos) << text;
}

TEST_F(CourierTest, AFullOutboxDropsTheOldestAlert) {
  LogCapture log;
  const Mailer m = MakeMailer({"ok"});
  RetryPolicy p = Retries(1s);
  p.capacity = 2;
  auto c = MakeCourier(m, p);  // not started: everything stays queued
  c->PostServiceEvent(Down("one"));
  c->PostServiceEvent(Down("two"));
  c->PostServiceEvent(Down("three"));
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(2));
  EXPECT_EQ(Count(log.Text(), "msg=\"Gave up on an alert mail\""), 1) << log.Text();
  EXPECT_NE(log.Text().find("level=ERROR msg=\"Gave up on an alert mail\" subject=\"one on web1 is down\" server=" +
                            Entry("ok") + " attempts=0 error=\"the outbox is full\""),
            std::string::npos)
      << log.Text();
  c->Start();
  ASSERT_TRUE(Drained(*c));
  const std::string t = peer_->Take("ok");
  EXPECT_EQ(Deliveries(t), 2);
  EXPECT_EQ(t.find("one on web1"), std::string::npos);
}

// Alerts dropped together from a full outbox whose file can't be written just then (another
// process holds its lock) are each removed once it can be: a row left behind would be
// delivered after the next start.
TEST_F(CourierTest, EveryAlertDroppedFromAFullOutboxLeavesTheFile) {
  LogCapture log;
  {
    const Mailer m = MakeMailer({"busy"});
    auto earlier = MakeCourier(m);  // not started
    for (const char* s : {"one", "two", "three", "four"}) earlier->PostServiceEvent(Down(s));
  }
  const Mailer m = MakeMailer({"busy"});
  RetryPolicy p = Retries(60s);
  p.capacity = 2;
  auto c = MakeCourier(m, p);
  {
    auto holder = sqlite::Database::open(Outbox(), 100ms);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").has_value());
    c->PostServiceEvent(Down("five"));  // held in memory; "one" to "three" go
    ASSERT_TRUE(holder->exec("ROLLBACK").has_value());
  }
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(2));
  c->Start();  // the keeper writes back what the file missed
  ASSERT_TRUE(Logged(log, "msg=\"The outbox is written again\""));
  c.reset();
  EXPECT_EQ(StoredAlerts(), 2U) << "only four and five are left to send";
}

TEST_F(CourierTest, QueuedMailSurvivesARestart) {
  const Mailer m = MakeMailer({"ok"});
  MakeCourier(m)->PostServiceEvent(Down());  // never started: ends with the mail queued
  EXPECT_EQ(peer_->Take("ok"), "");
  auto again = MakeCourier(m);
  EXPECT_EQ(again->Waiting(), std::optional<std::size_t>(1));
  again->Start();
  ASSERT_TRUE(Drained(*again));
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 1);
}

TEST_F(CourierTest, ADamagedOutboxIsMovedAsideAndANewOneStarted) {
  std::filesystem::create_directories(state_.path() + "/state");
  std::ofstream(Outbox()) << "this is no database, just some bytes that are long enough to be read";
  LogCapture log;
  const Mailer m = MakeMailer({"ok"});
  auto c = MakeCourier(m);
  const std::string text = log.Text();
  EXPECT_NE(text.find("level=ERROR msg=\"Moved a damaged outbox aside\" path=" + Outbox() + " moved_to=" + Outbox() +
                      ".damaged-"),
            std::string::npos)
      << text;
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(state_.path() + "/state")) {
    aside += e.path().filename().string().starts_with("outbox.sqlite3.damaged-");
  }
  EXPECT_EQ(aside, 1);
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Drained(*c));
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 1);
}

TEST_F(CourierTest, DrippingAndSilentEntriesHoldUpNoOther) {
  LogCapture log;
  const Mailer m = MakeMailer({"drip", "silent", "ok"}, ShortReplies());
  auto c = MakeCourier(m, Retries(60s));
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Eventually([] { return Deliveries(peer_->Take("ok")) == 1; }));
  // The healthy entry had its copy before the others' attempts were over.
  EXPECT_EQ(log.Text().find("Alert mail deferred"), std::string::npos) << log.Text();
  // A greeting of many lines a byte at a time gets one reply limit in all, not one per line.
  for (const char* s : {"drip", "silent"}) {
    EXPECT_TRUE(Logged(log, "msg=\"Alert mail deferred\" subject=\"nginx on web1 is down\" server=" + Entry(s) +
                                " attempt=1 retry_in=60s error=\"read tcp " + Entry(s) + ": i/o timeout\""))
        << s;
  }
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(1));
}

TEST_F(CourierTest, ASilentFirstEntryIsProbedOncePerBackoffNotOncePerDiskAlert) {
  const Mailer m = MakeMailer({"silent", "ok"}, ShortReplies());
  auto c = MakeCourier(m, Retries(60s));
  c->Start();
  for (int i = 0; i < 5; ++i) {
    c->PostDiskEvent(DiskEvent{0, DiskEventName("UNMOUNTED"), "/dev/sd" + std::string(1, 'b' + i), {}, {}, {}, {}, {}});
  }
  ASSERT_TRUE(Drained(*c));
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 5);
  EXPECT_EQ(Connections(peer_->Take("silent")), 1);
}

TEST_F(CourierTest, TheReplyToTheDataGetsItsOwnLongerLimit) {
  LogCapture log;
  const Mailer m = MakeMailer({"slow_eod"}, ShortReplies());  // a 1 s wait for the 250, replies 400 ms
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Drained(*c));
  std::this_thread::sleep_for(1500ms);
  const std::string t = peer_->Take("slow_eod");
  EXPECT_EQ(Connections(t), 1);
  EXPECT_EQ(Deliveries(t), 1);
  EXPECT_EQ(log.Text().find("deferred"), std::string::npos) << log.Text();
}

TEST_F(CourierTest, ADeliveryIsCommittedBeforeQuitAndAStopCutsOffWhatIsInProgress) {
  const Mailer m = MakeMailer({"slow_quit"});  // 3 s before the answer to QUIT
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Eventually([] { return peer_->Take("slow_quit").find("QUIT\r\n") != std::string::npos; }));
  EXPECT_EQ(StoredAlerts(), 0U) << "recorded while QUIT still waits for its answer";
  const auto stopped = std::chrono::steady_clock::now();
  c->Stop();
  EXPECT_TRUE(c->Join(stopped + 2s)) << "the QUIT in progress is cut off, not waited for";
}

TEST_F(CourierTest, AStopLeavesTheAlertOfAnAttemptInProgressQueued) {
  LogCapture log;
  const Mailer m = MakeMailer({"silent"});  // 30 s for the greeting that never comes
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down());
  ASSERT_TRUE(Eventually([] { return Connections(peer_->Take("silent")) == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  c->Stop();
  EXPECT_TRUE(c->Join(stopped + 2s));
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(1));
  EXPECT_EQ(StoredAlerts(), 1U);
  EXPECT_EQ(log.Text().find("deferred"), std::string::npos) << "a cut-off attempt is not a failure";
}

// A later entry whose backoff is over, with nothing to send but disk alerts that an earlier,
// busy entry is due to take, sleeps until something changes: woken on a time already past,
// it would spin on the lock for the whole of the earlier entry's session.
TEST_F(CourierTest, ASenderWithNothingToSendSleeps) {
  const Mailer m = MakeMailer({"once_busy_slow", "once_busy"});
  auto c = MakeCourier(m, Retries(1s));
  c->Start();
  // Both entries turn the first disk alert away once and back off for a second; then the first
  // entry takes it.
  c->PostDiskEvent(Unmounted("/dev/sda1"));
  int connections = 0;  // the first turned away, the second taking the alert
  ASSERT_TRUE(Eventually([&connections] {
    connections += Connections(peer_->Take("once_busy_slow"));
    return connections >= 2;
  }));
  // Half a second each over one session of the first entry: the second entry's backoff ends
  // meanwhile, and every alert it still has waiting is the first entry's to take.
  const std::uint64_t before = c->wakes();
  for (const char* device : {"/dev/sdb1", "/dev/sdc1", "/dev/sdd1", "/dev/sde1"}) c->PostDiskEvent(Unmounted(device));
  ASSERT_TRUE(Drained(*c));
  EXPECT_LT(c->wakes() - before, 100U) << "a sender woke again and again with nothing to do";
  EXPECT_EQ(Deliveries(peer_->Take("once_busy")), 0);
}

// A disk alert in flight on a later entry, while the first entry's backoff ends: the first
// entry must not send the newer alert of the same disk before it, since the later entry may
// fail the older one and hand it back.
TEST_F(CourierTest, DiskAlertsKeepTheirOrderWhenOneComesBackFromAnotherEntry) {
  const Mailer m = MakeMailer({"once_busy_b", "slow_then_later"});
  auto c = MakeCourier(m, Retries(1s));
  c->Start();
  c->PostDiskEvent(Unmounted("/dev/first"));
  ASSERT_TRUE(Eventually([] { return peer_->Take("slow_then_later").find("DATA\r\n") != std::string::npos; }));
  c->PostDiskEvent(Unmounted("/dev/second"));
  ASSERT_TRUE(Drained(*c));
  const std::string t = peer_->Take("once_busy_b");
  const auto first = t.find("/dev/first"), second = t.find("/dev/second");
  ASSERT_NE(first, std::string::npos) << t;
  ASSERT_NE(second, std::string::npos) << t;
  EXPECT_LT(first, second) << t;
}

// A stop while the relay has the whole message and is about to answer: the answer is waited
// for (within the stop limit), so the next start does not send the message again.
TEST_F(CourierTest, AStopWaitsForTheAnswerToTheData) {
  const Mailer m = MakeMailer({"slow_eod"});  // the answer to the data after 1 s
  {
    auto c = MakeCourier(m);
    c->Start();
    c->PostServiceEvent(Down("answered"));
    ASSERT_TRUE(Eventually([] { return peer_->Take("slow_eod").find("\r\n.\r\n") != std::string::npos; }));
    c->Stop();
    EXPECT_TRUE(c->Join(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(0));
  }
  EXPECT_EQ(StoredAlerts(), 0U);
  const Mailer next = MakeMailer({"ok"});
  auto again = MakeCourier(next);
  again->Start();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 0) << "sent twice";
}

// The grace a stop gives the answer to the data is one deadline for the whole answer, however
// many lines it comes in: each line within the grace must not start the grace again.
TEST_F(CourierTest, AStopGivesTheAnswerToTheDataOneGraceInAll) {
  Timeouts t;
  t.dataReplyAfterStop = 1s;  // the answer takes 1.8 s after the dot; each line comes within 1 s
  const Mailer m = MakeMailer({"dripping_eod"}, t);
  auto c = MakeCourier(m);
  c->Start();
  c->PostServiceEvent(Down("dripping"));
  ASSERT_TRUE(Eventually([] { return peer_->Take("dripping_eod").find("\r\n.\r\n") != std::string::npos; }));
  c->Stop();
  EXPECT_TRUE(c->Join(std::chrono::steady_clock::now() + 1500ms)) << "the grace started again with a line";
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(1)) << "cut off: the alert stays queued";
}

// A row whose message is gone (taken out of the file under the collector) can never be sent:
// it is given up at once, not retried by its entry every few seconds until it expires.
TEST_F(CourierTest, AnAlertWithoutAMessageIsGivenUpAtOnce) {
  LogCapture log;
  const Mailer m = MakeMailer({"ok"});
  auto c = MakeCourier(m);
  c->PostServiceEvent(Down("lost"));
  c->PostServiceEvent(Down("kept"));
  {
    auto opened = Outbox::open(Outbox());
    ASSERT_TRUE(opened.has_value());
    auto rows = opened->outbox->load();
    ASSERT_TRUE(rows.has_value());
    ASSERT_EQ(rows->size(), 2U);
    ASSERT_TRUE(opened->outbox->remove(rows->front().alert.id).has_value());
  }
  c->Start();
  ASSERT_TRUE(Drained(*c));
  const std::string t = peer_->Take("ok");
  EXPECT_EQ(Deliveries(t), 1);
  EXPECT_NE(t.find("kept"), std::string::npos);
  const std::string text = log.Text();
  EXPECT_EQ(Count(text, "msg=\"Gave up on an alert mail\" subject=\"lost on web1 is down\" server=" + Entry("ok") +
                            " attempts=0 error=\"the outbox has no message for alert 1\""),
            1)
      << text;
  EXPECT_EQ(text.find("Failed to read the outbox"), std::string::npos) << text;
}

TEST_F(CourierTest, AnOutboxDeletedWhileRunningIsMadeAgainWithEverythingPending) {
  LogCapture log;
  const Mailer m = MakeMailer({"busy"});
  auto c = MakeCourier(m, Retries(60s));
  c->Start();
  c->PostServiceEvent(Down("one"));
  ASSERT_TRUE(Logged(log, "msg=\"Alert mail deferred\""));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Outbox() + suffix);
  c->PostServiceEvent(Down("two"));
  EXPECT_NE(log.Text().find("level=ERROR msg=\"The outbox file is gone; starting a new one\" path=" + Outbox() +
                            " waiting=1"),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(StoredAlerts(), 2U);
  // What it holds is whole: a restart delivers both.
  c.reset();
  const Mailer ok = MakeMailer({"ok"});
  auto again = MakeCourier(ok);
  again->Start();
  ASSERT_TRUE(Drained(*again));
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 2);
}

TEST_F(CourierTest, QueuedAlertsFollowTheServersOfTheNextStart) {
  {
    const Mailer before = MakeMailer({"busy", "refused"});
    auto c = MakeCourier(before);  // never started: both alerts stay queued
    c->PostServiceEvent(Down());
    c->PostDiskEvent(Unmounted());
  }
  LogCapture log;
  const Mailer after = MakeMailer({"ok", "ok2"});
  auto c = MakeCourier(after);
  EXPECT_NE(log.Text().find("level=INFO msg=\"Queued alert mails follow the current mail servers\" alerts=2 servers=" +
                            Entry("ok") + "," + Entry("ok2")),
            std::string::npos)
      << log.Text();
  c->Start();
  ASSERT_TRUE(Drained(*c));
  // The service alert to every current entry, the disk alert to the first.
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 2);
  EXPECT_EQ(Deliveries(peer_->Take("ok2")), 1);
  EXPECT_EQ(peer_->Take("busy"), "");
}

TEST_F(CourierTest, ABacklogDrainsOverFewSessionsEachAlertOnce) {
  const Mailer m = MakeMailer({"ok"});
  auto c = MakeCourier(m);
  for (int i = 0; i < 1000; ++i) c->PostServiceEvent(Down("service" + std::to_string(i)));
  c->Start();
  ASSERT_TRUE(Eventually([&] { return c->Waiting() == std::optional<std::size_t>(0); }));
  const std::string t = peer_->Take("ok");
  EXPECT_EQ(Deliveries(t), 1000);
  EXPECT_LE(Connections(t), 20);
  EXPECT_EQ(Count(t, "RSET"), 0) << "nothing was refused";
  // In event order.
  EXPECT_LT(t.find("service0 "), t.find("service1 "));
  EXPECT_LT(t.find("service998 "), t.find("service999 "));
}

TEST_F(CourierTest, WithoutAnOutboxMailIsKeptInMemory) {
  std::ofstream(state_.path() + "/file") << "x";
  LogCapture log;
  const Mailer m = MakeMailer({"ok"});
  // The state folder can't be made under a file.
  auto c = Courier::New(m, state_.path() + "/file/state", state_.path() + "/file/state/outbox.sqlite3", Retries(1s));
  c->PostServiceEvent(Down());
  EXPECT_EQ(peer_->Take("ok"), "") << "never sent on the caller's thread";
  EXPECT_EQ(c->Waiting(), std::optional<std::size_t>(1));
  c->Start();
  ASSERT_TRUE(Drained(*c));
  EXPECT_EQ(Deliveries(peer_->Take("ok")), 1);
  const std::string text = log.Text();
  EXPECT_NE(text.find("level=ERROR msg=\"Failed to open the outbox\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=\"Failed to queue an alert mail\" subject=\"nginx on web1 is down\" "
                      "held=memory error=\"no outbox: mkdir "),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace mailer
