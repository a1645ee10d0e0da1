// The agent-silence watch with times handed in (a fake clock), its setting, and what an
// alert logs and mails through a real Mailer.
#include "collector/agent_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alerting.h"
#include "support/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace collector {

void PrintTo(const AgentAlert& a, std::ostream* os) {
  *os << (a.kind == AgentAlert::Kind::Silent ? "Silent" : "Resumed") << "{since=" << a.since
      << ", seconds=" << a.silentSeconds << "}";
}

namespace {

using Kind = AgentAlert::Kind;
using test_support::LogCapture;
using test_support::ScopedEnv;
using test_support::TempDir;

constexpr std::uint64_t kStart = 1'700'000'000;

AgentAlert Silent(std::uint64_t since, std::uint64_t seconds) { return {Kind::Silent, since, seconds}; }
AgentAlert Resumed(std::uint64_t at) { return {Kind::Resumed, at, 0}; }

TEST(AgentWatch, OneAlertForASilenceAndOneRecoveryAfterIt) {
  AgentWatch w({}, kStart);
  EXPECT_EQ(w.noteAccepted(kStart + 10, 60), std::nullopt);
  EXPECT_EQ(w.nextCheckAt(), kStart + 10 + 300);

  EXPECT_EQ(w.check(kStart + 309, false), std::nullopt);
  EXPECT_EQ(w.check(kStart + 310, false), Silent(kStart + 10, 300));
  // Still silent: nothing more to say, and nothing to wake up for until a report comes.
  EXPECT_EQ(w.check(kStart + 311, false), std::nullopt);
  EXPECT_EQ(w.check(kStart + 5000, false), std::nullopt);
  EXPECT_EQ(w.nextCheckAt(), std::nullopt);

  EXPECT_EQ(w.noteAccepted(kStart + 6000, 60), Resumed(kStart + 6000));
  EXPECT_EQ(w.noteAccepted(kStart + 6060, 60), std::nullopt);
  EXPECT_EQ(w.nextCheckAt(), kStart + 6060 + 300);

  // The next silence is a new one, alerted again.
  EXPECT_EQ(w.check(kStart + 6360, false), Silent(kStart + 6060, 300));
  EXPECT_EQ(w.noteAccepted(kStart + 7000, 60), Resumed(kStart + 7000));
}

TEST(AgentWatch, ReportsInTimeNeverAlert) {
  AgentWatch w({}, kStart);
  // Every 100 s with a 100 s poll, the limit 300 s; the loop wakes whenever it was told to,
  // and in between.
  for (std::uint64_t t = kStart + 50; t < kStart + 50 + 100 * 200; t += 100) {
    EXPECT_EQ(w.noteAccepted(t, 100), std::nullopt);
    EXPECT_EQ(w.nextCheckAt(), t + 300);
    EXPECT_EQ(w.check(t + 50, false), std::nullopt);
    EXPECT_EQ(w.check(t + 299, false), std::nullopt);
  }
}

TEST(AgentWatch, BeforeTheFirstReportTheLimitIsFifteenMinutes) {
  AgentWatch w({}, kStart);
  EXPECT_EQ(w.nextCheckAt(), kStart + 900);
  EXPECT_EQ(w.check(kStart + 899, false), std::nullopt);
  EXPECT_EQ(w.check(kStart + 900, false), Silent(kStart, 900));
  EXPECT_EQ(w.noteAccepted(kStart + 1000, 30), Resumed(kStart + 1000));

  // A first report in time moves the watch onto the poll limit.
  AgentWatch early({}, kStart);
  EXPECT_EQ(early.noteAccepted(kStart + 700, 30), std::nullopt);
  EXPECT_EQ(early.nextCheckAt(), kStart + 700 + 300);
  EXPECT_EQ(early.check(kStart + 900, false), std::nullopt);
  EXPECT_EQ(early.check(kStart + 1000, false), Silent(kStart + 700, 300));
}

TEST(AgentWatch, LimitIsThreePollsButAtLeastFiveMinutes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> poll;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {std::nullopt, 300}, {1, 300}, {30, 300}, {100, 300}, {101, 303}, {120, 360}, {3600, 10800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.poll ? std::to_string(*c.poll) : "no poll");
    AgentWatch w({}, kStart);
    const std::uint64_t last = kStart + 42;
    EXPECT_EQ(w.noteAccepted(last, c.poll), std::nullopt);
    EXPECT_EQ(w.nextCheckAt(), last + c.limit);
    EXPECT_EQ(w.check(last + c.limit - 1, false), std::nullopt);
    EXPECT_EQ(w.check(last + c.limit, false), Silent(last, c.limit));
  }

  // A poll interval too large to add up never makes a deadline that has already passed.
  AgentWatch huge({}, kStart);
  huge.noteAccepted(kStart, kMax / 2);
  EXPECT_EQ(huge.nextCheckAt(), std::nullopt);
  EXPECT_EQ(huge.check(kMax - 1, false), std::nullopt);
}

TEST(AgentWatch, FixedLimitReplacesBothDefaults) {
  const SilenceLimit fixed{SilenceLimit::Kind::Fixed, 120};
  AgentWatch first(fixed, kStart);
  EXPECT_EQ(first.nextCheckAt(), kStart + 120);
  EXPECT_EQ(first.check(kStart + 120, false), Silent(kStart, 120));

  AgentWatch w(fixed, kStart);
  EXPECT_EQ(w.noteAccepted(kStart + 10, 3600), std::nullopt);  // the poll plays no part
  EXPECT_EQ(w.nextCheckAt(), kStart + 130);
  EXPECT_EQ(w.check(kStart + 129, false), std::nullopt);
  EXPECT_EQ(w.check(kStart + 130, false), Silent(kStart + 10, 120));
}

TEST(AgentWatch, ZeroTurnsSilenceAlertsOff) {
  AgentWatch w({SilenceLimit::Kind::Off, 0}, kStart);
  EXPECT_EQ(w.nextCheckAt(), std::nullopt);
  EXPECT_EQ(w.check(kStart + 1'000'000, false), std::nullopt);
  EXPECT_EQ(w.noteAccepted(kStart + 2'000'000, 60), std::nullopt);
  EXPECT_EQ(w.nextCheckAt(), std::nullopt);
  EXPECT_EQ(w.check(kStart + 3'000'000, false), std::nullopt);
}

TEST(AgentWatch, MaintenanceHoldsTheAlertBackUntilItIsOver) {
  AgentWatch w({}, kStart);
  w.noteAccepted(kStart, 60);
  const std::uint64_t due = kStart + 300;
  EXPECT_EQ(w.check(due, true), std::nullopt);
  EXPECT_EQ(w.nextCheckAt(), due + kMaintenanceRecheck);
  EXPECT_EQ(w.check(due + kMaintenanceRecheck, true), std::nullopt);
  EXPECT_EQ(w.nextCheckAt(), due + 2 * kMaintenanceRecheck);
  // The work is over: the alert follows, counting the whole silence.
  EXPECT_EQ(w.check(due + 2 * kMaintenanceRecheck, false), Silent(kStart, 300 + 2 * kMaintenanceRecheck));

  // A report during the maintenance ends the silence without any mail: no alert went out.
  AgentWatch quiet({}, kStart);
  quiet.noteAccepted(kStart, 60);
  EXPECT_EQ(quiet.check(due, true), std::nullopt);
  EXPECT_EQ(quiet.noteAccepted(due + 30, 60), std::nullopt);
  EXPECT_EQ(quiet.nextCheckAt(), due + 30 + 300);
  EXPECT_EQ(quiet.check(due + 60, false), std::nullopt);
}

TEST(AgentWatch, NoRecoveryWithoutAnAlertBeforeIt) {
  AgentWatch w({}, kStart);
  w.noteAccepted(kStart, 60);
  // Silent far beyond the limit, but the silence was never checked, so never alerted.
  EXPECT_EQ(w.noteAccepted(kStart + 100'000, 60), std::nullopt);
}

// A silence mailed by an earlier run (the ledger holds it open) is resumed by this run's first
// report, and only that one; the watch is the one home of the last report's time.
TEST(AgentWatch, ASilenceOfAnEarlierRunIsResumedByTheFirstReport) {
  AgentWatch w({}, kStart);
  EXPECT_EQ(w.lastAccepted(), std::nullopt);
  w.restoreSilent();
  EXPECT_EQ(w.nextCheckAt(), std::nullopt) << "already alerted: no second silence";
  EXPECT_EQ(w.noteAccepted(kStart + 5, 60), (AgentAlert{AgentAlert::Kind::Resumed, kStart + 5, 0}));
  EXPECT_EQ(w.noteAccepted(kStart + 65, 60), std::nullopt);
  EXPECT_EQ(w.lastAccepted(), kStart + 65);
}

TEST(AgentWatch, ReportsOnManyThreadsGiveOneRecovery) {
  AgentWatch w({}, kStart);
  ASSERT_EQ(w.check(kStart + 900, false), Silent(kStart, 900));
  std::atomic<int> recoveries{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&w, &recoveries, i] {
      for (int r = 0; r < 200; ++r) {
        if (w.noteAccepted(kStart + 1000 + static_cast<std::uint64_t>(r), 60 + i)) ++recoveries;
      }
    });
  }
  for (int i = 0; i < 200; ++i) EXPECT_EQ(w.check(kStart + 1100, false), std::nullopt);
  for (auto& t : threads) t.join();
  EXPECT_EQ(recoveries.load(), 1);
}

TEST(SendAgentAlert, LogsTheAlertAndMailsIt) {
  ScopedEnv utc("TZ", "UTC");
  // A server entry that can't be split fails each attempt before any connection; the log
  // still shows which alert went to it.
  mailer::MailSettings settings{{""}, "web1", "vardell@web1", "root@web1"};
  const mailer::Mailer m = mailer::Mailer::New(settings);
  struct Case {
    AgentAlert alert;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {Silent(90061, 1234),
       {"level=WARN msg=\"No status report from the agent\" since=\"Jan 02, 1970 01:01 AM\" seconds=1234",
        "level=INFO msg=\"Sending an event alert\" from=vardell@web1 to=root@web1 "
        "subject=\"Monitoring on web1 has stopped\"",
        "level=ERROR msg=\"Failed to send agent silence mail message\" "
        "error=\"invalid mail server address: missing port in address\""}},
      {Resumed(1709647629),
       {"level=INFO msg=\"Status reports resumed\" since=\"Mar 05, 2024 02:07 PM\"",
        "level=INFO msg=\"Sending an event alert\" from=vardell@web1 to=root@web1 "
        "subject=\"Monitoring on web1 has resumed\"",
        "level=ERROR msg=\"Failed to send agent resumed mail message\" "
        "error=\"invalid mail server address: missing port in address\""}},
  };
  // The mail goes through the outbox; with retries off, a failed first pass is the end of it.
  TempDir state;
  const std::string mtab = state.path() + "/mtab";
  std::ofstream{mtab};
  auto reader = mmonit::Reader::New({}, mtab);
  ASSERT_TRUE(reader.has_value());
  mailer::RetryPolicy noRetries;
  noRetries.first = std::chrono::seconds(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log.front());
    LogCapture log;
    {
      const auto courier = mailer::Courier::New(m, state.path() + "/state", state.path() + "/state/outbox", noRetries,
                                                alerts::LedgerTables());
      auto alerting = alerts::Alerting::New(m, *courier, *reader, alerts::Policy{}, state.path() + "/state/ledger");
      courier->Start();
      sendAgentAlert(c.alert, *alerting);
      for (int i = 0; i < 500 && log.Lines().size() < c.log.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    EXPECT_EQ(log.Lines(), c.log);
  }
}

}  // namespace
}  // namespace collector
