// The rules of delivery as tables: which alert an entry sends next, when a backed-off entry
// may try again, and how queued alerts follow a changed server list. No sockets, no sleeps.
#include "mailer/schedule.h"

#include <gtest/gtest.h>

namespace mailer {
namespace {

using namespace std::chrono_literals;
using State = Delivery::State;

constexpr auto W = State::Waiting;
constexpr auto D = State::Delivered;
constexpr auto R = State::Refused;

const Deadline kNow = Deadline() + 1000h;

QueuedAlert Q(std::int64_t id, Alert::Kind kind, std::vector<State> states, std::optional<std::size_t> inFlight = {}) {
  QueuedAlert a;
  a.id = id;
  a.kind = kind;
  for (std::size_t i = 0; i < states.size(); ++i) {
    Delivery d;
    d.server = "relay" + std::to_string(i);
    d.state = states[i];
    a.deliveries.push_back(d);
  }
  if (inFlight) a.deliveries[*inFlight].sending = true;
  return a;
}

EntryState Up() { return {}; }
EntryState Off(std::chrono::seconds left) { return EntryState{1, kNow + left, false}; }
EntryState Over() { return EntryState{2, kNow - 1s, false}; }  // its backoff has just ended
EntryState From(std::int64_t id) {                             // no alert before this id waits for it
  EntryState e;
  e.waitingFrom = id;
  return e;
}

constexpr auto S = Alert::Kind::Service;
constexpr auto K = Alert::Kind::Disk;
constexpr auto A = Alert::Kind::AgentSilent;

TEST(Schedule, WhatEachEntrySendsNext) {
  struct Case {
    const char* label;
    AlertQueue alerts;
    std::vector<EntryState> entries;
    std::vector<std::optional<std::int64_t>> want;  // the alert id each entry sends next
  };
  const Case cases[] = {
      {"every entry takes its own oldest waiting alert", {Q(1, S, {D, W}), Q(2, A, {W, W})}, {Up(), Up()}, {2, 1}},
      {"a backed-off entry sends nothing; the others go on", {Q(1, S, {W, W})}, {Off(30s), Up()}, {std::nullopt, 1}},
      {"once its backoff is over, it is probed with its oldest alert", {Q(1, S, {W}), Q(2, S, {W})}, {Over()}, {1}},
      {"a disk alert goes to the first entry only",
       {Q(1, K, {W, W, W})},
       {Up(), Up(), Up()},
       {1, std::nullopt, std::nullopt}},
      {"a disk alert skips an entry that refused it or backs off",
       {Q(1, K, {R, W, W}), Q(2, K, {W, W, W})},
       {Up(), Off(60s), Up()},
       {2, std::nullopt, 1}},
      {"a disk alert in flight on one entry is offered again to none",
       {Q(1, K, {W, W}, 0)},
       {Up(), Up()},
       {std::nullopt, std::nullopt}},
      // Should entry 1 fail the first, it comes back to entry 0: sent there after the second,
      // a disk's "full" would follow its "freed".
      {"a disk alert in flight elsewhere holds the entry's later disk alerts back, not its service alerts",
       {Q(1, K, {W, W}, 1), Q(2, K, {W, W}), Q(3, S, {W, W})},
       {Up(), Up()},
       {3, 3}},
      {"a disk alert an earlier entry is due to take holds the later ones back too",
       {Q(1, K, {W, W}), Q(2, K, {R, W})},
       {Up(), Up()},
       {1, std::nullopt}},
      {"a disk alert this entry refused holds nothing back",
       {Q(1, K, {R, W}, 1), Q(2, K, {W, W})},
       {Up(), Up()},
       {2, std::nullopt}},
      {"a disk alert taken by one entry is done", {Q(1, K, {D, W})}, {Up(), Up()}, {std::nullopt, std::nullopt}},
      {"every entry backing off: the disk alert waits",
       {Q(1, K, {W, W})},
       {Off(5s), Off(9s)},
       {std::nullopt, std::nullopt}},
      {"another entry's disk alert holds nothing back: the service alert behind it goes",
       {Q(1, K, {W, W}), Q(2, S, {W, W})},
       {Up(), Up()},
       {1, 2}},
      {"event order: a waiting alert comes before every later one, whatever their kind",
       {Q(5, S, {W}), Q(6, K, {W}), Q(7, A, {W})},
       {Up()},
       {5}},
      {"nothing waiting", {Q(1, S, {D, R})}, {Up(), Up()}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (std::size_t e = 0; e < c.entries.size(); ++e) {
      const auto got = nextFor(e, c.alerts, c.entries, kNow);
      const std::optional<std::int64_t> id = got ? std::optional<std::int64_t>(c.alerts[*got].id) : std::nullopt;
      EXPECT_EQ(id, c.want[e]) << "entry " << e;
    }
  }
}

// The alerts an entry is done with stay queued while other entries wait for them. Its mark
// passes them once; nextFor() looks from the mark on, so a turn of the drain costs the same
// however many such alerts lie before it.
TEST(Schedule, AnEntrysMarkPassesTheAlertsItIsDoneWith) {
  struct Case {
    const char* label;
    AlertQueue alerts;
    std::size_t entry;
    std::int64_t from;  // the mark before
    std::int64_t want;  // and after
  };
  const Case cases[] = {
      {"past alerts delivered or refused here that wait for another entry",
       {Q(1, S, {D, W}), Q(2, S, {R, W}), Q(3, S, {W, W})},
       0,
       0,
       3},
      {"no further than the entry's oldest waiting alert", {Q(1, S, {D, W}), Q(2, S, {D, W})}, 1, 0, 1},
      {"not past a disk alert that waits here while another entry sends it",
       {Q(1, S, {D, D}), Q(2, K, {W, W}, 0), Q(3, K, {W, W})},
       1,
       0,
       2},
      {"on from where it was", {Q(1, S, {W}), Q(5, S, {D}), Q(6, S, {W})}, 0, 5, 6},
      {"past the newest alert once every alert is done here", {Q(4, S, {D, W}), Q(7, S, {D, W})}, 0, 0, 8},
      {"never back", {Q(4, S, {D})}, 0, 9, 9},
      {"an empty queue leaves it", {}, 0, 3, 3},
  };
  for (const Case& c : cases) {
    EntryState state = From(c.from);
    passDone(c.entry, c.alerts, state);
    EXPECT_EQ(state.waitingFrom, c.want) << c.label;
  }
  // What nextFor() and wakeFor() make of the mark: what lies before it is not looked at.
  const AlertQueue alerts = {Q(1, S, {W}), Q(2, S, {D}), Q(3, S, {W})};
  EXPECT_EQ(nextFor(0, alerts, {From(2)}, kNow), std::optional<std::size_t>(2));
  EntryState off = From(3);
  off.backoffUntil = kNow + 30s;
  EXPECT_EQ(wakeFor(0, {Q(1, S, {W}), Q(2, S, {D})}, {off}, kNow), std::nullopt);
}

TEST(Schedule, ABackedOffEntryWakesWhenItsBackoffEndsIfMailWaits) {
  struct Case {
    const char* label;
    AlertQueue alerts;
    std::vector<EntryState> entries;
    std::size_t entry;
    std::optional<Deadline> want;
  };
  const Case cases[] = {
      {"backing off with mail waiting: at the backoff's end", {Q(1, S, {W, D})}, {Off(30s), Off(10s)}, 0, kNow + 30s},
      {"nothing waits for it", {Q(1, S, {W, D})}, {Off(30s), Off(10s)}, 1, std::nullopt},
      {"not backing off: woken by new mail", {Q(1, S, {W, D})}, {Up(), Up()}, 0, std::nullopt},
      // A backoff in the past would have the sender wait until a time already gone, again and
      // again, for as long as the earlier entry keeps the disk alert's session busy.
      {"a backoff that is over, the disk alert an earlier entry's to take: woken by a change",
       {Q(1, K, {W, W})},
       {Up(), Over()},
       1,
       std::nullopt},
      {"a backoff that is over, with its own mail: no wait at all", {Q(1, S, {W})}, {Over()}, 0, std::nullopt},
      {"its only mail in flight elsewhere", {Q(1, K, {W, W}, 0)}, {Up(), Off(5s)}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(wakeFor(c.entry, c.alerts, c.entries, kNow), c.want);
  }
}

// Each delivered alert leaves the courier's queue, nearly always from the front. What that
// costs must not grow with the alerts behind it: none of them is moved.
TEST(Schedule, DeliveredAlertsLeaveTheQueueWithoutMovingTheOthers) {
  AlertQueue queue;
  for (std::int64_t id = 1; id <= 1000; ++id) queue.push_back(Q(id, S, {W}));
  std::vector<const QueuedAlert*> at;
  for (const QueuedAlert& a : queue) at.push_back(&a);
  for (int i = 0; i < 500; ++i) queue.erase(queue.begin());
  queue.erase(queue.end() - 1);  // the newest, given up at once
  std::size_t moved = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) moved += &queue[i] != at[500 + i] ? 1 : 0;
  EXPECT_EQ(moved, 0u) << "of " << queue.size() << " alerts";
  EXPECT_EQ(queue.front().id, 501);
}

TEST(Schedule, RetryDelayDoublesUpToTheLongestWait) {
  struct Case {
    std::chrono::seconds first;
    int failed;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {60s, 1, 60s},
      {60s, 2, 120s},
      {60s, 4, 480s},
      {60s, 5, 900s},
      {60s, 40, 900s},
      // A first wait beyond 15 minutes is the longest too.
      {1200s, 1, 1200s},
      {1200s, 3, 1200s},
      {1s, 3, 4s},
  };
  for (const Case& c : cases) {
    RetryPolicy p;
    p.first = c.first;
    p.longest = std::max(p.longest, c.first);
    EXPECT_EQ(retryDelay(p, c.failed), c.want) << c.first.count() << "s after " << c.failed;
  }
}

TEST(Schedule, AlertsExpireAfterTheirLifetime) {
  RetryPolicy p;
  QueuedAlert a = Q(1, S, {W});
  a.queuedMs = 1'000'000;
  const std::int64_t life = 3LL * 24 * 3600 * 1000;
  EXPECT_FALSE(expired(a, p, a.queuedMs + life - 1));
  EXPECT_TRUE(expired(a, p, a.queuedMs + life));
  // Being sent: the attempt decides, and a "gave up" now could be followed by its delivery.
  a.deliveries[0].sending = true;
  EXPECT_FALSE(expired(a, p, a.queuedMs + life));
}

TEST(Schedule, FirstPassIsOverOnceEveryEntryHadItsTry) {
  QueuedAlert service = Q(1, S, {D, W});
  EXPECT_FALSE(firstPassOver(service));
  service.deliveries[1].attempts = 1;
  EXPECT_TRUE(firstPassOver(service));
  EXPECT_TRUE(firstPassOver(Q(2, K, {W, D}))) << "a disk alert that one entry took";
  EXPECT_TRUE(firstPassOver(Q(3, S, {R, R})));
}

std::vector<std::pair<std::string, State>> Entries(const QueuedAlert& a) {
  std::vector<std::pair<std::string, State>> out;
  for (const Delivery& d : a.deliveries) out.emplace_back(d.server, d.state);
  return out;
}

TEST(Schedule, QueuedAlertsFollowTheServersInForce) {
  using E = std::vector<std::pair<std::string, State>>;
  QueuedAlert a = Q(1, S, {D, W});  // relay0 has it, relay1 waits
  struct Case {
    const char* label;
    QueuedAlert alert;
    std::vector<std::string> servers;
    bool changed;
    E want;
  };
  const Case cases[] = {
      {"the same list changes nothing", a, {"relay0", "relay1"}, false, E{{"relay0", D}, {"relay1", W}}},
      {"an entry that left gives way; a new one waits; what was had stays had",
       a,
       {"relay0", "new"},
       true,
       E{{"relay0", D}, {"new", W}}},
      {"entries keep their state when the list is reordered",
       a,
       {"relay1", "relay0"},
       true,
       E{{"relay1", W}, {"relay0", D}}},
      {"a disk alert no listed entry took goes to the new ones",
       Q(2, K, {R, W}),
       {"relay0", "other"},
       true,
       E{{"relay0", R}, {"other", W}}},
      {"a disk alert one entry took needs no new one",
       Q(3, K, {D, State::NotNeeded}),
       {"new"},
       true,
       E{{"new", State::NotNeeded}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QueuedAlert copy = c.alert;
    EXPECT_EQ(followServers(copy, c.servers), c.changed);
    EXPECT_EQ(Entries(copy), c.want);
  }
}

}  // namespace
}  // namespace mailer
