// The ledger's rules as tables over a clock handed in: what a change is mailed as, what the
// status finds, flapping, the burst limit and reminders. No files, no sleeps.
#include "alerts/ledger.h"

#include <gtest/gtest.h>

#include <functional>

namespace alerts {
namespace {

using Mail = Verdict::Mail;

const Key kNginx{Kind::Service, "nginx"};
const Key kRoot{Kind::Disk, "/rootfs"};

Change Opens(const Key& k, Condition c, std::uint64_t at) { return Change{k, c, true, at}; }
Change Closes(const Key& k, Condition c, std::uint64_t at) { return Change{k, c, false, at}; }

// Zero switches a rule off. Each test starts from here and sets only the limits it looks at, so no
// other rule can change the verdicts it expects.
Policy NoLimits() {
  Policy p;
  p.flapChanges = 0;
  p.burstMails = 0;
  p.reminderSeconds = 0;
  return p;
}

TEST(Ledger, AChangeIsMailedOncePerIncident) {
  struct Step {
    Change change;
    Mail want;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a down and its recovery: two mails",
       {{Opens(kNginx, Condition::Down, 100), Mail::Now}, {Closes(kNginx, Condition::Down, 200), Mail::Now}}},
      {"the agent announces a down again after its restart: one incident",
       {{Opens(kNginx, Condition::Down, 100), Mail::Now},
        {Opens(kNginx, Condition::Down, 160), Mail::AlreadyOpen},
        {Closes(kNginx, Condition::Down, 200), Mail::Now}}},
      {"a recovery the ledger never saw open is still mailed", {{Closes(kNginx, Condition::Down, 200), Mail::Now}}},
      {"conditions are incidents of their own",
       {{Opens(kRoot, Condition::Full, 100), Mail::Now},
        {Opens(kRoot, Condition::Unmounted, 110), Mail::Now},
        {Opens(kRoot, Condition::Full, 120), Mail::AlreadyOpen}}},
      {"a second outage after the first closed is mailed again",
       {{Opens(kNginx, Condition::Down, 100), Mail::Now},
        {Closes(kNginx, Condition::Down, 200), Mail::Now},
        {Opens(kNginx, Condition::Down, 300), Mail::Now}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ledger l(NoLimits());
    // Every case has a ledger of its own, but its steps share it, so a verdict depends on the
    // steps before it. The clock handed in is the change's own time.
    for (const Step& s : c.steps) EXPECT_EQ(l.apply(s.change, "subject", s.change.at).mail, s.want);
  }
  Ledger l(NoLimits());
  l.apply(Opens(kNginx, Condition::Down, 100), "nginx down", 100);
  // The repeat at 160 must not move the start of the incident: the verdict still gives 100.
  const Verdict again = l.apply(Opens(kNginx, Condition::Down, 160), "nginx down", 160);
  EXPECT_EQ(again.openSince, 100U) << "names since when it is open";
}

TEST(Ledger, TheStatusFindsWhatNoEventSaidAfterTwoReportsInARow) {
  // An empty failing list is not yet an all-clear. An open incident is found closed only when
  // clear is true as well.
  struct Report {
    std::vector<Condition> failing;
    bool clear;
    std::size_t found;  // changes handed back after this report
  };
  struct Case {
    const char* label;
    std::vector<Change> before;
    std::vector<Report> reports;
  };
  // A finding takes two disagreeing reports in a row. In the third case the clear report between
  // two failing ones agrees with the ledger and resets the count, so the last report is again the
  // first of its run and finds nothing.
  const Case cases[] = {
      {"a down never announced", {}, {{{Condition::Down}, false, 0}, {{Condition::Down}, false, 1}}},
      {"a recovery across the agent's restart", {Opens(kNginx, Condition::Down, 10)}, {{{}, true, 0}, {{}, true, 1}}},
      {"one report that disagrees is not enough",
       {},
       {{{Condition::Down}, false, 0}, {{}, true, 0}, {{Condition::Down}, false, 0}}},
      {"the status agrees with the event",
       {Opens(kNginx, Condition::Down, 10)},
       {{{Condition::Down}, false, 0}, {{Condition::Down}, false, 0}}},
      // Trouble of another kind (a changed checksum, say) is no all-clear.
      {"a status with other trouble closes nothing",
       {Opens(kNginx, Condition::Down, 10)},
       {{{}, false, 0}, {{}, false, 0}}},
      {"after a finding, the count starts again",
       {},
       {{{Condition::Down}, false, 0}, {{Condition::Down}, false, 1}, {{}, true, 0}, {{}, true, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ledger l(NoLimits());
    for (const Change& ch : c.before) l.apply(ch, "s", ch.at);
    std::uint64_t at = 100;
    for (const Report& r : c.reports) {
      const auto found = l.observe(kNginx, r.failing, r.clear, at);
      // ASSERT rather than EXPECT: later reports build on what this one found and applied, so
      // going on after a mismatch would only add misleading failures.
      ASSERT_EQ(found.size(), r.found) << "report at " << at;
      // The caller acts on what was found as on the event it stands for.
      for (const Change& ch : found) l.apply(ch, "s", at);
      at += 30;
    }
  }
  Ledger l(NoLimits());
  l.observe(kNginx, {Condition::Down}, false, 100);
  // The first report at 100 only starts the count. The change handed back is dated 130, by the
  // report that confirmed it, and not by the first sight of the trouble.
  const auto found = l.observe(kNginx, {Condition::Down}, false, 130);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_TRUE(found[0].opens);
  EXPECT_EQ(found[0].condition, Condition::Down);
  EXPECT_EQ(found[0].at, 130U) << "the report's time";
}

TEST(Ledger, AFlappingServiceSendsOneMailThenOneWhenItSettles) {
  Policy p = NoLimits();
  p.flapChanges = 6;
  p.flapSeconds = 1800;
  Ledger l(p);
  std::vector<Mail> got;
  std::uint64_t t = 1000;
  // Even rounds open and odd rounds close, one second apart, so the 14 changes run from 1000 to
  // 1013 and the last one is an "up". Afterwards t is 1014, one past the last change.
  for (int i = 0; i < 14; ++i, t += 1) {
    const bool down = i % 2 == 0;
    got.push_back(l.apply(Change{kNginx, Condition::Down, down, t}, down ? "down" : "up", t).mail);
  }
  // The sixth change reaches the limit of 6 and is the one mail that announces the flapping. The
  // eight after it are held, which is the count the settled mail gives below.
  const std::vector<Mail> want{Mail::Now,
                               Mail::Now,
                               Mail::Now,
                               Mail::Now,
                               Mail::Now,
                               Mail::Flapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping,
                               Mail::HeldWhileFlapping};
  EXPECT_EQ(got, want);
  // The window runs from the last change, not the first: 1013 + 1800 = 2813. This tick is at 2812,
  // one second short, and the next is at 2813.
  EXPECT_TRUE(l.tick(t + 1799 - 1).settled.empty()) << "not yet stable for the whole window";
  const Due due = l.tick(t - 1 + 1800);
  ASSERT_EQ(due.settled.size(), 1U);
  EXPECT_EQ(due.settled[0].held, 8U);
  EXPECT_EQ(due.settled[0].lastSubject, "up") << "its state now: that of its last change";
  EXPECT_TRUE(l.tick(t + 4000).settled.empty()) << "once";
  // Rows are the caller's: every change above still changed the incident.
  EXPECT_FALSE(l.open(kNginx, Condition::Down).has_value());
  // Changes spread wider than the window never make it flap.
  Ledger slow(p);
  // At 400 s apart, a window of 1800 s takes in five changes at most (0, 400, 800, 1200 and 1600
  // s), one fewer than the limit of 6.
  for (int i = 0; i < 20; ++i) {
    const std::uint64_t at = 10000 + 400 * static_cast<std::uint64_t>(i);
    EXPECT_EQ(slow.apply(Change{kNginx, Condition::Down, i % 2 == 0, at}, "s", at).mail, Mail::Now);
  }
}

// A start ends a release from monitoring as well as the down: the start's own change is the
// one that counts, and its subject the one a settled mail gives.
TEST(Ledger, AnIncidentClosedWithAnotherChangeIsNoChangeOfItsOwn) {
  Policy p = NoLimits();
  // Flapping is counted per key, not per condition: Down at 100, Released at 110 and the start at
  // 120 make three. If close() counted too, the limit of 4 would be reached before the change at
  // 130.
  p.flapChanges = 4;
  Ledger l(p);
  EXPECT_EQ(l.apply(Opens(kNginx, Condition::Down, 100), "down", 100).mail, Mail::Now);
  EXPECT_EQ(l.apply(Opens(kNginx, Condition::Released, 110), "released", 110).mail, Mail::Now);
  (void)l.takeWrites();
  EXPECT_EQ(l.apply(Closes(kNginx, Condition::Down, 120), "started", 120).mail, Mail::Now);
  l.close(kNginx, Condition::Released);
  EXPECT_TRUE(l.openIncidents().empty());
  // The writes of the two openings were taken above, so this holds only the start and the close
  // that goes with it: two closed incidents, in the order they were closed, and one flap row.
  const Writes w = l.takeWrites();
  ASSERT_EQ(w.closed.size(), 2U);
  EXPECT_EQ(w.closed[1], std::make_pair(kNginx, Condition::Released));
  ASSERT_EQ(w.flaps.size(), 1U) << "one change: the start";
  EXPECT_EQ(w.flaps[0].changes.size(), 3U);
  EXPECT_EQ(w.flaps[0].lastSubject, "started");
  EXPECT_EQ(l.flapping(), 0U);
  // The fourth change is the one that makes it flap, and says so.
  EXPECT_EQ(l.apply(Opens(kNginx, Condition::Down, 130), "down", 130).mail, Mail::Flapping);
  (void)l.takeWrites();
  l.close(kRoot, Condition::Full);
  EXPECT_TRUE(l.takeWrites().empty()) << "nothing open: nothing closed";
}

TEST(Ledger, ABurstBeyondTheLimitIsHeldForOneDigestAtTheWindowsEnd) {
  Policy p = NoLimits();
  p.burstMails = 10;
  p.burstSeconds = 300;
  Ledger l(p);
  int sent = 0;
  // Two mails arrive in each second from 1000 to 1011. Numbers 0 to 9 are sent and 10 to 23 are
  // held, so the first one held is number 10, at 1000 + 10 / 2 = 1005.
  for (int i = 0; i < 24; ++i) sent += l.admit("service " + std::to_string(i) + " down", 1000 + i / 2) ? 1 : 0;
  EXPECT_EQ(sent, 10);
  // The window starts with its first mail at 1000 and ends at 1300. The digest waits for that end
  // even though the limit was passed long before.
  EXPECT_FALSE(l.tick(1299).digest.has_value());
  const Due due = l.tick(1300);
  ASSERT_TRUE(due.digest.has_value());
  ASSERT_EQ(due.digest->held.size(), 14U);
  EXPECT_EQ(due.digest->held.front().subject, "service 10 down");
  EXPECT_EQ(due.digest->held.front().at, 1005U);
  EXPECT_FALSE(l.tick(1301).digest.has_value()) << "once";
  EXPECT_TRUE(l.admit("later", 1400)) << "a new window";
  // Nothing held: the window ends without a digest.
  EXPECT_FALSE(l.tick(1800).digest.has_value());
}

TEST(Ledger, AnOpenIncidentIsRemindedAtEachInterval) {
  Policy p = NoLimits();
  p.reminderSeconds = 3600;
  Ledger l(p);
  l.apply(Opens(kNginx, Condition::Down, 1000), "nginx down", 1000);
  // The opening is recorded as told, as the caller does once its mail has gone out.
  l.told(kNginx, Condition::Down, true);
  // The first reminder is due at 1000 + 3600 = 4600, so this tick comes one second early.
  EXPECT_TRUE(l.tick(4599).reminders.empty());
  const Due first = l.tick(4600);
  ASSERT_EQ(first.reminders.size(), 1U);
  EXPECT_EQ(first.reminders[0].subject, "nginx down");
  EXPECT_EQ(first.reminders[0].since, 1000U);
  EXPECT_TRUE(l.tick(4601).reminders.empty()) << "once per interval";
  // The second is due one interval after the first: 4600 + 3600 = 8200.
  EXPECT_EQ(l.tick(8200).reminders.size(), 1U);
  // A collector away for days sends one reminder, not one per interval missed.
  EXPECT_EQ(l.tick(100000).reminders.size(), 1U);
  // Between 8200 and 100000 lie 25 whole intervals, and the single reminder just given stands for
  // all of them; the next second owes nothing more.
  EXPECT_TRUE(l.tick(100001).reminders.empty());
  l.apply(Closes(kNginx, Condition::Down, 100100), "nginx up", 100100);
  EXPECT_TRUE(l.tick(200000).reminders.empty()) << "closed: no more";

  Ledger off(NoLimits());
  off.apply(Opens(kNginx, Condition::Down, 1000), "nginx down", 1000);
  off.told(kNginx, Condition::Down, true);
  EXPECT_TRUE(off.tick(1000000).reminders.empty()) << "reminders off";
}

TEST(Ledger, MuteNamesCoverTheirKeys) {
  const Key php{Kind::Service, "php-fpm"};
  Ledger l(NoLimits());
  l.mute(Mute{"nginx", 1000, 2000, "upgrade"});
  // The mute is named without a slash while the key checked below is "/sda1"; the two have to
  // match.
  l.mute(Mute{"sda1", 1000, 3000, ""});
  EXPECT_TRUE(l.muted(kNginx, 1500));
  EXPECT_FALSE(l.muted(php, 1500));
  EXPECT_TRUE(l.muted(Key{Kind::Disk, "/sda1"}, 1500)) << "a device with or without its slash";
  // The end is not part of the mute. No tick has run yet, so muted() goes by the time it is given
  // and does not wait for the expired mute to be removed.
  EXPECT_FALSE(l.muted(kNginx, 2000)) << "over at its end";
  // This is the first tick here, so it hands back both mutes, the one that ended at 2000 and the
  // one ending right now, and removes them.
  const Due due = l.tick(3000);
  ASSERT_EQ(due.expired.size(), 2U);
  EXPECT_TRUE(l.mutes().empty());
  l.mute(Mute{"host", 4000, 5000, ""});
  // The agent's key has an empty name, so it can be covered only by what "host" means and not by a
  // match of names.
  EXPECT_TRUE(l.muted(Key{Kind::Agent, ""}, 4500)) << "host covers everything, the agent too";
  // Lifting a mute that does not exist gives an empty result rather than an error.
  EXPECT_FALSE(l.unmute("nothing").has_value());
}

// A small stand-in for the caller (collector/alerting.cpp): a mail about a key's condition is
// held while a mute covers the key, and told otherwise; what a hold's end releases is mailed.
struct Recipient {
  Ledger ledger{NoLimits()};
  std::vector<std::string> mailed;

  void change(const Key& k, bool opens, std::uint64_t now) {
    const std::string subject = k.name + (opens ? " down" : " up");
    const Verdict v = ledger.apply(Change{k, Condition::Down, opens, now}, subject, now);
    // A repeated opening stops here, so it is neither held nor mailed a second time.
    if (v.mail != Verdict::Mail::Now) return;
    if (ledger.muted(k, now)) {
      // A held change returns before told(), so the ledger still knows that the recipient has not
      // heard of it. What is released later rests on that difference.
      ledger.hold(HeldChange{k, Condition::Down, opens, now, subject, ""});
      return;
    }
    ledger.told(k, Condition::Down, opens);
    mailed.push_back(subject);
  }
  void release(std::uint64_t now) {
    for (const HeldChange& h : ledger.release(now)) mailed.push_back(h.subject);
  }
  void tick(std::uint64_t now) {
    // The tick comes first because it removes the mutes that end at this time; only then can the
    // release see that nothing covers their keys any more.
    ledger.tick(now);
    release(now);
  }
  void unmute(const std::string& name) {
    ledger.unmute(name);
    // The time plays no part in the cases that come this way: the mute just lifted is the only one
    // they set.
    release(0);
  }
};

TEST(Ledger, AHoldsEndTellsTheDifferenceBetweenWhatWasToldAndWhatIs) {
  using Steps = std::function<void(Recipient&)>;
  struct Case {
    const char* label;
    Steps steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"down and up inside a mute: nothing",
       [](Recipient& r) {
         // Both changes are held. At the end the recipient has been told nothing and nothing is
         // open, so there is no difference to mail.
         r.ledger.mute(Mute{"nginx", 100, 200, ""});
         r.change(kNginx, true, 110);
         r.change(kNginx, false, 120);
         r.tick(200);
       },
       {}},
      {"still down at the mute's end: the down",
       [](Recipient& r) {
         r.ledger.mute(Mute{"nginx", 100, 200, ""});
         r.change(kNginx, true, 110);
         // One tick falls a second before the end and one on it; over both of them the down is
         // mailed once.
         r.tick(199);
         r.tick(200);
       },
       {"nginx down"}},
      {"told down before the mute, up during it: the recovery at its end",
       [](Recipient& r) {
         // This down is mailed and told before the mute begins. The closing at 150 is held, and
         // once the mute is lifted the recipient still believes in a down that is over, so the
         // recovery goes out.
         r.change(kNginx, true, 90);
         r.ledger.mute(Mute{"nginx", 100, 200, ""});
         r.change(kNginx, false, 150);
         r.unmute("nginx");
       },
       {"nginx down", "nginx up"}},
      {"told down before the mute, still down after: nothing more",
       [](Recipient& r) {
         // The mute holds nothing here: what was told at 90 is still true at 200, so its end must
         // not repeat the down.
         r.change(kNginx, true, 90);
         r.ledger.mute(Mute{"nginx", 100, 200, ""});
         r.tick(200);
       },
       {"nginx down"}},
      {"a renewed mute keeps what the first held",
       [](Recipient& r) {
         // The hold taken at 105 has to outlive the first end at 115, since the same name is muted
         // again until 125, and it must come out once over the two ticks.
         r.ledger.mute(Mute{"nginx", 100, 115, ""});
         r.change(kNginx, true, 105);
         r.ledger.mute(Mute{"nginx", 110, 125, ""});
         r.tick(115);
         r.tick(125);
       },
       {"nginx down"}},
      {"overlapping mutes: the mail goes when the last ends",
       [](Recipient& r) {
         r.ledger.mute(Mute{"nginx", 100, 112, ""});
         r.change(kNginx, true, 105);
         // This mute starts at 108, after the down was held at 105, yet it keeps holding it: what
         // matters at 112 is whether any mute still covers the key, not which one was there first.
         r.ledger.mute(Mute{"host", 108, 128, ""});
         r.tick(112);
         EXPECT_TRUE(r.mailed.empty()) << "host still holds it";
         r.tick(128);
       },
       {"nginx down"}},
      {"a down handled inside a mute whatever its own time says",
       [](Recipient& r) {
         r.ledger.mute(Mute{"nginx", 100, 200, ""});
         r.change(kNginx, true, 50);
         r.unmute("nginx");
       },
       {"nginx down"}},
      {"down, up and down again inside: the down once",
       [](Recipient& r) {
         // Three changes are held, but the end compares only told (nothing) with open (down),
         // which makes one mail. The tick at 300 checks that the release leaves nothing behind to
         // be sent again.
         r.ledger.mute(Mute{"nginx", 100, 200, ""});
         r.change(kNginx, true, 110);
         r.change(kNginx, false, 120);
         r.change(kNginx, true, 130);
         r.tick(200);
         r.tick(300);
       },
       {"nginx down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recipient r;
    c.steps(r);
    // The whole list is compared, so an extra mail or a wrong order fails as well as a missing
    // one.
    EXPECT_EQ(r.mailed, c.want);
  }
}

TEST(Ledger, HeldMailsAndWhatWasToldSurviveARestore) {
  Recipient r;
  r.change(kNginx, true, 90);
  r.ledger.mute(Mute{"nginx", 100, 200, ""});
  r.change(kNginx, false, 150);
  // The snapshot is taken while the mute still runs: a down has been told and its recovery is
  // held.
  const Writes w = r.ledger.snapshot();
  Recipient again;
  LedgerState state;
  state.incidents = w.incidents;
  state.mutes = w.mutes;
  // Without what was told, the restored ledger would take the recovery for one of a down nobody
  // heard of, and would mail nothing at the mute's end.
  state.told = w.told;
  state.held = w.held;
  again.ledger.restore(state);
  again.tick(200);
  // The second recipient starts with an empty list, so only the recovery is in it; the down was
  // mailed by the first.
  EXPECT_EQ(again.mailed, (std::vector<std::string>{"nginx up"}));
}

TEST(Ledger, AnIncidentMissingFromThreeReportsCloses) {
  const Key php{Kind::Service, "php-fpm"};
  Ledger l(NoLimits());
  l.apply(Opens(kNginx, Condition::Down, 100), "nginx down", 100);
  l.apply(Opens(kRoot, Condition::Full, 100), "root full", 100);
  l.apply(Opens(php, Condition::Released, 100), "php released", 100);
  // The same service is down as well as released. The sweeps below close neither incident: a
  // release from monitoring explains why the key is missing, so its absence is no sign of
  // recovery.
  l.apply(Opens(php, Condition::Down, 100), "php down", 100);
  // The list names the keys a report showed. The disk is in the first and third, so its count of
  // misses goes 0, 1, 0 while nginx's goes 1, 2, 3 and closes it.
  EXPECT_TRUE(l.sweep({kRoot}).empty());
  EXPECT_TRUE(l.sweep({}).empty());
  const std::vector<Incident> closed = l.sweep({kRoot});
  ASSERT_EQ(closed.size(), 1U) << "nginx, missing from three reports in a row";
  EXPECT_EQ(closed[0].key, kNginx);
  EXPECT_FALSE(l.open(kNginx, Condition::Down));
  EXPECT_TRUE(l.sweep({}).empty());
  EXPECT_TRUE(l.sweep({}).empty()) << "the disk was shown again: its count started over";
  // Counted from the report that last showed the disk, this is the third without it: the two
  // sweeps above gave misses one and two.
  ASSERT_EQ(l.sweep({}).size(), 1U) << "the disk, after three without it";
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.sweep({}).empty()) << "released from monitoring stays open";
  EXPECT_TRUE(l.open(php, Condition::Released));
}

TEST(Ledger, ResolveClosesByNameAndAnAckStopsRemindersOnly) {
  Policy p = NoLimits();
  p.reminderSeconds = 100;
  Ledger l(p);
  l.apply(Opens(kNginx, Condition::Down, 1000), "nginx down", 1000);
  l.told(kNginx, Condition::Down, true);
  l.apply(Opens(kRoot, Condition::Full, 1000), "root full", 1000);
  l.told(kRoot, Condition::Full, true);
  // The ack returns how many incidents it matched and lasts until 1250. A name with nothing open
  // matches none.
  EXPECT_EQ(l.ack("nginx", 1250), 1U);
  EXPECT_EQ(l.ack("apache", 1250), 0U);
  // Both incidents are due at 1000 + 100 = 1100, but nginx is acknowledged until 1250, so only the
  // disk is reminded.
  Due due = l.tick(1100);
  ASSERT_EQ(due.reminders.size(), 1U) << "the disk's only";
  EXPECT_EQ(due.reminders[0].key, kRoot);
  // At 1300 the ack is over and nginx is reminded again; the disk, last reminded at 1100, is due
  // as well.
  EXPECT_EQ(l.tick(1300).reminders.size(), 2U) << "the ack ran out";
  // The name is given without the slash of the key "/rootfs". This ack has no end time, so even at
  // 100000 only nginx is reminded.
  EXPECT_EQ(l.ack("rootfs", kUntilClosed), 1U);
  EXPECT_EQ(l.tick(100000).reminders.size(), 1U);
  // The incidents are handed back as they are closed, so the caller still has their subjects to
  // report. A second call finds nothing left.
  const std::vector<Incident> resolved = l.resolve("rootfs");
  ASSERT_EQ(resolved.size(), 1U);
  EXPECT_EQ(resolved[0].subject, "root full");
  EXPECT_FALSE(l.open(kRoot, Condition::Full));
  EXPECT_TRUE(l.resolve("rootfs").empty());
  // "host" stands for every key here too; nginx is the only incident still open.
  EXPECT_EQ(l.resolve("host").size(), 1U);
  EXPECT_TRUE(l.openIncidents().empty());
}

TEST(Ledger, NoWindowIsStretchedOrCutShortByAStepOfTheClock) {
  struct Case {
    const char* label;
    std::int64_t step;
  };
  for (const Case& c : {Case{"back an hour", -3600}, Case{"forward a day", 86400}, Case{"back a day", -86400}}) {
    SCOPED_TRACE(c.label);
    Policy p = NoLimits();
    p.burstMails = 1;
    p.burstSeconds = 300;
    p.reminderSeconds = 600;
    Ledger l(p);
    // Large enough that a step back of 86400 s leaves every time above zero, which unsigned times
    // need.
    const std::uint64_t t0 = 1'000'000;
    EXPECT_TRUE(l.admit("first", t0));
    // The second mail is over the limit of 1, so it is held and the window has a digest to give at
    // its end.
    EXPECT_FALSE(l.admit("second", t0 + 10));
    l.mute(Mute{"nginx", t0, t0 + 200, ""});
    l.apply(Opens(kRoot, Condition::Full, t0), "root full", t0);
    l.told(kRoot, Condition::Full, true);
    // 100 s of real time later the wall clock steps.
    const auto at = [&](std::uint64_t real) {
      // Turns real seconds since t0 into what the stepped clock shows. The sum is signed because
      // the step may be negative: back an hour, 199 becomes 1000000 + 199 - 3600 = 996599.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(t0 + real) + c.step);
    };
    // The stored times have to move with the clock before the next tick. Back an hour, the mute's
    // end goes from 1000200 to 996600, which is what at(200) gives. Unmoved, it would last 3600 s
    // longer, and a step forward by a day would end every window at once.
    l.rebase(c.step);
    Due due = l.tick(at(199));
    EXPECT_FALSE(due.digest.has_value());
    EXPECT_TRUE(due.expired.empty());
    EXPECT_TRUE(l.muted(kNginx, at(199)));
    due = l.tick(at(200));
    EXPECT_EQ(due.expired.size(), 1U) << "the mute ends after its 200 s";
    EXPECT_FALSE(l.tick(at(299)).digest.has_value());
    EXPECT_TRUE(l.tick(at(300)).digest.has_value()) << "the burst window ends after its 300 s";
    EXPECT_TRUE(l.tick(at(599)).reminders.empty());
    EXPECT_EQ(l.tick(at(600)).reminders.size(), 1U) << "the reminder after its 600 s";
  }
}

TEST(Ledger, WritesFollowEveryChangeAndRestoreGivesTheStateBack) {
  Policy p;
  Ledger l(p);
  l.apply(Opens(kNginx, Condition::Down, 100), "nginx down", 100);
  l.apply(Opens(kRoot, Condition::Full, 110), "root full", 110);
  l.admit("nginx down", 100);
  // Taking the writes also empties them, so each change is handed over once; the second call below
  // finds nothing.
  Writes w = l.takeWrites();
  EXPECT_EQ(w.incidents.size(), 2U);
  EXPECT_EQ(w.flaps.size(), 2U);
  ASSERT_TRUE(w.burst.has_value());
  EXPECT_TRUE(l.takeWrites().empty());
  l.apply(Closes(kRoot, Condition::Full, 120), "root freed", 120);
  w = l.takeWrites();
  // A closing is handed over as the key and condition to remove, since the incident is no longer
  // among the open ones.
  ASSERT_EQ(w.closed.size(), 1U);
  EXPECT_EQ(w.closed[0].first, kRoot);

  Ledger again(p);
  // Only the open incidents are given back, and the other parts of the state are left empty. That
  // alone must be enough for a down announced again after a restart to count as already open.
  again.restore(LedgerState{l.openIncidents(), {}, Burst{}, {}, {}, {}});
  EXPECT_EQ(again.open(kNginx, Condition::Down), l.open(kNginx, Condition::Down));
  EXPECT_EQ(again.apply(Opens(kNginx, Condition::Down, 200), "nginx down", 200).mail, Mail::AlreadyOpen);
}

}  // namespace
}  // namespace alerts
