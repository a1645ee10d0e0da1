// The incident ledger: what the agent's events and the services' status mean for the alerts,
// as pure rules over the ledger's state and a clock that the caller hands in. Nothing here
// reads a clock, a file or a socket; the state is kept durably by alerts/ledger_file.h.
//
// Why. The agent's events are not incidents. An agent that restarts announces a service
// that is still down once more; its event queue replays an event byte for byte after a failed
// send; a change that happened while the collector was away, or across the agent's own
// restart, is never announced at all; a service that flaps sends a mail per change, and
// an outage of many services a mail per service. The ledger turns those into incidents:
//
// - An incident is one service or device in one failed condition: a service down (opened by
//   NONWORK, closed by RECOVER_WORK), released from monitoring (TIMEOUT, closed once it is
//   watched and well again), a disk over its threshold (RATE_EXCESS, BACK_TO_NORMAL) or
//   unmounted (UNMOUNTED, MOUNTED), the agent silent (closed when it reports again).
// - A change that opens an incident already open is mailed no second time (its row is still
//   stored by the caller: the agent said it). A change that closes one is mailed even when the
//   ledger never saw it open (its file lost, say: a recovery is never kept from whoever was
//   told of the outage), unless its recipient was told it is over already (resolved by hand,
//   or no longer monitored): AlreadyOver.
// - Found from the status. Every report carries each service's current status. When a
//   monitored service disagrees with the ledger in two reports in a row, the change that no
//   event reported is handed back to the caller, who acts as if its event had come. One
//   report is not enough: the agent checks services one by one, and its status may lag its
//   own events by a cycle.
// - Flapping. A key whose state changed `flapChanges` times within `flapSeconds` is flapping:
//   one mail says so, and its further mails are held until it has been stable for
//   `flapSeconds`; then one mail gives its state (the subject of its last alert) and how many
//   changes were held.
// - Bursts. At most `burstMails` mails go out within a window of `burstSeconds`, which opens
//   with the first mail after a quiet spell. What comes beyond is held and goes out as one
//   digest at the end of the window, each alert with its subject and time.
// - Reminders. An incident still open `reminderSeconds` after it began is mailed again as a
//   reminder, and again at each further interval, until it closes (not while it flaps).
//
// Every mutation marks what changed; takeWrites() hands the changed records to the caller,
// who writes them to the file in one transaction, so the file follows memory exactly.
//
// Key, Kind        — what an incident is about: a service (the agent's name), a device, the agent.
// Condition        — the failed condition.
// Incident         — an open one: since when, the subject it was mailed with, its next reminder.
// Change           — a condition that began (opens) or ended, at a time.
// Policy           — the limits above; a zero turns flapping, the burst limit or reminders off.
// Verdict          — what apply() made of a change: mail it now, or not (already open, held
//                    while flapping), or send the flapping mail instead.
// Flap             — a key's recent changes and, while it flaps, what was held.
// Due              — what tick() found due: settled flappers, reminders, a digest.
// Ledger::apply()  — records a change and says whether and how it is mailed.
// Ledger::close()  — ends an incident that another change's mail told of as well (a start
//                    ends a release from monitoring too): no mail, and no change of its own
//                    towards flapping.
// Ledger::restore()— the state a file held (LedgerState), before anything else.
// Ledger::observe()— one report's status of a key against the ledger: its failed conditions,
//                    and whether it is all clear (status 0: only that closes an incident);
//                    the changes found once two reports in a row disagree.
// Ledger::admit()  — the burst limit: whether a mail goes now, or is held for the digest.
// Ledger::takeDigest() — ends the burst window now when it holds mail: what it held, for a digest
//                    that must not come after a mail that passes the limit.
// Ledger::setThread(), setFlapThread() — the Message-ID of an incident's first mail (of a
//                    flapping key's flapping mail), which every later mail about it answers.
// Ledger::noteLastSubject() — the last alert about a flapping key, when it is no change of its
//                    own (an incident closed by hand or as no longer monitored).
// Ledger::tick()   — what is due now; reminders move on to their next interval.
// Ledger::muted()— whether mails about a key are held now by a mute of its name or of "host".
// Ledger::mute(), unmute() — sets or ends a mute (a mute set again for a name replaces it).
//
// Holds and what the recipient was told. A mail that a mute or flapping keeps back is not
// lost: hold() records it, the latest per key and condition, as held. What the recipient was
// last told of each key and condition is recorded too (told(); a mail queued or held for the
// digest counts as told, and makes a mail held before about the same no longer news). Whenever a hold ends (a mute by
// unmute() or by its time, a flapping key that settled), release() hands back, per key and condition that no hold
// covers any more, the held mail whose state differs from what was told, and nothing where they agree: an incident that
// began and ended inside a hold sends nothing, one told before a mute and over during it sends its recovery, and a mail
// held by two holds goes when the last one ends. Nothing here compares an event's time with a hold's start.
//
// Lifecycle. sweep() takes the keys one report (with statuses) shows as monitored and known;
// an incident whose key is missing from three such reports in a row is closed and handed back,
// to be mailed as no longer monitored. A service released from monitoring stays open: the
// release is itself the agent giving up on it, closed once it is monitored again and well.
// resolve() closes a name's incidents by hand; ack() stops their reminders until they close or
// the ack runs out. Neither holds any mail.
//
// Clock. rebase() shifts every window (burst, flapping, mutes, reminders, acks) by a step of
// the wall clock, so that a step neither stretches a window nor ends it early. latestStart() is
// the latest time a window began: one later than now says the clock went back while the
// collector was away.
//
// Ledger::open(), openIncidents(), flapping(), mutes() — what is open, for the caller and the operator.
// Ledger::takeWrites() — the records changed since the last call; snapshot(), the whole state
//                    instead (after a write that failed).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/conditions.h"

namespace alerts {

enum class Kind { Service = 0, Disk = 1, Agent = 2 };

struct Key {
  Kind kind = Kind::Service;
  std::string name;
  auto operator<=>(const Key&) const = default;
};

// The table of the agent's checks and the conditions they fail is the records' (records/conditions.h).
using Condition = moduledb::Condition;

const char* conditionName(Condition c);

struct Incident {
  Key key;
  Condition condition = Condition::Down;
  std::uint64_t since = 0;
  std::uint64_t nextReminder = 0;  // 0: none
  std::string subject;             // the alert that opened it, as it was mailed
  std::string body;                // and its body
  std::uint64_t ackedUntil = 0;    // no reminders until then; kUntilClosed: until it closes
  std::string thread{};            // the Message-ID of its first mail: every later one answers it
  bool operator==(const Incident&) const = default;
};

inline constexpr std::uint64_t kUntilClosed = UINT64_MAX;

// A mail about a key's condition that a hold kept back: the latest one, whose state (opens or
// not) is what the key's condition is now.
struct HeldChange {
  Key key;
  Condition condition = Condition::Down;
  bool opens = true;
  std::uint64_t at = 0;
  std::string subject;
  std::string body;
  std::string messageId{};  // its own, when it opens a thread
  std::string inReplyTo{};  // the thread it answers
  std::string state{};      // the one word its header gives
  bool operator==(const HeldChange&) const = default;
};

// An operator's mute: while it lasts, mails about the name are held (its rows are stored as
// always). The name is an agent's service name, a device, or "host" for everything.
struct Mute {
  std::string name;
  std::uint64_t since = 0;
  std::uint64_t until = 0;
  std::string reason;
  bool operator==(const Mute&) const = default;
};

inline constexpr std::string_view kMuteEverything = "host";

// Whether a mute's (or resolve's, or ack's) name covers a key: the agent's service name, the
// device with or without its leading "/", or "host" for everything.
bool covers(std::string_view name, const Key& key);

struct Change {
  Key key;
  Condition condition = Condition::Down;
  bool opens = true;
  std::uint64_t at = 0;
};

struct Policy {
  unsigned flapChanges = 6;
  std::uint64_t flapSeconds = 30 * 60;
  unsigned burstMails = 10;
  std::uint64_t burstSeconds = 5 * 60;
  std::uint64_t reminderSeconds = 24 * 3600;
};

struct Verdict {
  enum class Mail { Now, AlreadyOpen, AlreadyOver, Flapping, HeldWhileFlapping };
  Mail mail = Mail::Now;
  std::uint64_t openSince = 0;  // AlreadyOpen: since when
  unsigned changes = 0;         // Flapping: the changes within the window
};

struct Flap {
  Key key;
  std::vector<std::uint64_t> changes;  // times, oldest first, within the window
  bool flapping = false;
  unsigned held = 0;
  std::uint64_t lastChange = 0;
  std::string lastSubject;  // the last change's alert, held or not
  std::string thread{};     // the Message-ID of its flapping mail: the settling mail answers it
  bool operator==(const Flap&) const = default;
};

struct HeldMail {
  std::uint64_t at = 0;
  std::string subject;
  // The change it tells, when it tells one (the digest sums these up): whose, which condition,
  // whether it opens, when it happened by the agent's clock and, for an ending, since when the
  // incident had been open (0: not known).
  Key key{};
  std::optional<Condition> condition{};
  bool opens = false;
  std::uint64_t happened = 0;
  std::uint64_t since = 0;
  bool operator==(const HeldMail&) const = default;
};

struct Burst {
  std::uint64_t windowStart = 0;  // 0: no window open
  unsigned sent = 0;
  std::vector<HeldMail> held;
  bool operator==(const Burst&) const = default;
};

struct Due {
  std::vector<Flap> settled;        // stable again: each with its held count and last subject
  std::vector<Incident> reminders;  // still open: each as it was opened
  std::optional<Burst> digest;      // the window that ended, with what it held
  std::vector<Mute> expired;        // mutes whose time is up
};

using StateKey = std::pair<Key, Condition>;

// What changed since the last takeWrites(): records to write, and keys whose record went.
struct Writes {
  bool replaceAll = false;  // the records below are the whole state: what the file has besides goes
  std::vector<Incident> incidents;
  std::vector<std::pair<Key, Condition>> closed;
  std::vector<Flap> flaps;
  std::vector<Key> flapsGone;
  std::optional<Burst> burst;
  std::vector<Mute> mutes;
  std::vector<std::string> mutesGone;
  std::vector<std::pair<StateKey, bool>> told;  // what the recipient was told now: open or not
  std::vector<HeldChange> held;
  std::vector<StateKey> heldGone;
  bool empty() const {
    return incidents.empty() && closed.empty() && flaps.empty() && flapsGone.empty() && !burst && mutes.empty() &&
           mutesGone.empty() && told.empty() && held.empty() && heldGone.empty();
  }
};

// What a file held, for restore().
struct LedgerState {
  std::vector<Incident> incidents;
  std::vector<Flap> flaps;
  Burst burst;
  std::vector<Mute> mutes;
  std::vector<std::pair<StateKey, bool>> told;  // told open (true) or over (false)
  std::vector<HeldChange> held;
};

class Ledger {
 public:
  explicit Ledger(Policy policy = {});

  void restore(LedgerState state);

  Verdict apply(const Change& change, const std::string& subject, std::uint64_t now, const std::string& body = {});
  void close(const Key& key, Condition c);
  std::vector<Change> observe(const Key& key, const std::vector<Condition>& failing, bool clear, std::uint64_t at);
  bool admit(const std::string& subject, std::uint64_t now);
  bool admit(HeldMail mail);
  std::optional<Burst> takeDigest();
  void noteLastSubject(const Key& key, const std::string& subject);
  void setThread(const Key& key, Condition c, const std::string& messageId);
  void setFlapThread(const Key& key, const std::string& messageId);
  Due tick(std::uint64_t now);

  bool muted(const Key& key, std::uint64_t now) const;
  void mute(Mute m);
  std::optional<Mute> unmute(const std::string& name);
  std::vector<Mute> mutes() const;

  void told(const Key& key, Condition c, bool open);
  bool toldOpen(const Key& key, Condition c) const;
  bool toldOver(const Key& key, Condition c) const;
  void hold(HeldChange change);
  std::vector<HeldChange> release(std::uint64_t now);
  std::vector<HeldChange> heldChanges() const;

  std::vector<Incident> sweep(const std::vector<Key>& monitored);
  std::vector<Incident> resolve(const std::string& name);
  std::size_t ack(const std::string& name, std::uint64_t until);
  void rebase(std::int64_t step);
  std::uint64_t latestStart() const;

  std::optional<Incident> open(const Key& key, Condition c) const;
  std::vector<Incident> openIncidents() const;
  const Policy& policy() const { return policy_; }
  std::size_t flapping() const;
  std::vector<Flap> flappingNow() const;
  Writes takeWrites();
  Writes snapshot();
  bool changed() const { return rewriteAll_ || !writes_.empty(); }

 private:
  void markIncident(const Key& key, Condition c);
  void dropHeld(const Key& key);
  bool flappingNow(const Key& key) const;

  Policy policy_;
  std::map<std::pair<Key, Condition>, Incident> open_;
  std::map<Key, Flap> flaps_;
  std::map<Key, int> disagreements_;  // keys whose status disagreed in the last report(s)
  std::map<std::string, Mute> mutes_;
  std::map<StateKey, bool> told_;        // what the recipient was told last: open (true) or over
  std::map<StateKey, HeldChange> held_;  // the latest mail a hold kept back, per key and condition
  std::map<Key, int> absent_;            // open keys missing from the last report(s)
  bool rewriteAll_ = false;              // a rebase changed every record: the next writes are a snapshot
  Burst burst_;
  Writes writes_;
};

}  // namespace alerts
