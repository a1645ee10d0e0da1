// The rules of delivery, as pure functions of the queued alerts, the state of each server
// entry and a given clock: what an entry sends next, when it may try again, when an alert is
// too old to keep trying, and how queued alerts follow a changed server list. The courier
// (mailer/courier.h) holds the state and the threads and asks these functions; nothing here
// reads a clock, a file or a socket, so the rules are tested with tables and no sleeps.
//
// The rules:
// - An entry is one server of the mail_servers in force. Each keeps its own state; a failure
//   that may pass backs the entry off as a whole: retryDelay() after its consecutive failures
//   (mail_retry_seconds, then doubling, up to 15 minutes). A backed-off entry is probed again
//   with its oldest due alert once the backoff is over, not once per alert.
// - A service or agent alert goes to every entry; a disk alert to the first entry in list
//   order that has neither refused it for good nor backs off, and no further once one took it.
// - Per entry, mail goes out in event order: an entry's next alert is always its oldest
//   waiting one, so a "started" never overtakes its "down". A disk alert that waits for an
//   entry but is another entry's business now (in flight there, or due to an earlier entry)
//   holds that entry's later disk alerts back: should the other entry fail it, it comes back
//   here, and must not come after a newer "freed" or "full" of the same disk.
// - A waiting entry sleeps until its backoff ends, or, when it is not backing off, until
//   something changes (new mail, an attempt settled, a stop): never on a time already past.
//
// RetryPolicy     — the first wait, the longest, how long an alert may stay undelivered, and
//                   how many alerts may wait.
// retryDelay()    — the wait after the given number of consecutive failures.
// Delivery        — one entry's state for one alert.
// QueuedAlert     — an alert with every entry's state (by entry position), as the courier
//                   keeps it; `message` is held in memory while the outbox does not have it.
//                   sending(): whether some entry is sending it now.
// AlertQueue      — the courier's queued alerts, in event order.
// EntryState      — an entry's consecutive failures, the end of its backoff, and the id below
//                   which no alert waits for it.
// diskTarget()    — the entry a disk alert goes to now, if any.
// nextFor()       — the alert that an entry sends next now (its position in `alerts`, which
//                   are in event order), if any.
// passDone()      — moves an entry's mark past the alerts it is done with, to its oldest
//                   waiting one; the courier calls it before nextFor().
// wakeFor()       — when an entry that has waiting mail but backs off may send again; none
//                   once that time has come (the entry then waits to be woken).
// expired()       — whether an alert has waited longer than the policy allows and may be
//                   given up now: never while an entry is sending it (its attempt decides).
// firstPassOver() — whether every entry has had its first attempt (or, for a disk alert, one
//                   took it), so that the first pass's failures can be reported.
// followServers() — gives an alert one delivery per entry of the server list in force:
//                   entries it knew keep their state (matched by their text), new ones wait;
//                   true when anything changed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "mailer/mailer.h"
#include "mailer/timeouts.h"

namespace mailer {

struct RetryPolicy {
  std::chrono::seconds first{60};  // zero: no retries, a failed first attempt is the end
  std::chrono::seconds longest{15 * 60};
  std::chrono::seconds giveUpAfter{3 * 24 * 3600};
  std::size_t capacity = 10000;

  bool off() const { return first.count() == 0; }
};

std::chrono::seconds retryDelay(const RetryPolicy& policy, int failures);

struct Delivery {
  enum class State { Waiting = 0, Delivered = 1, Refused = 2, NotNeeded = 3 };
  std::string server;
  State state = State::Waiting;
  int attempts = 0;
  std::optional<std::string> firstError;  // what the first attempt met, for the first pass's report
  std::optional<std::string> lastError;
  bool sending = false;  // in memory only: this entry's sender has it in an attempt now
  bool operator==(const Delivery&) const = default;

  bool waiting() const { return state == State::Waiting; }
};

struct QueuedAlert {
  std::int64_t id = 0;  // event order; the outbox's row id
  Alert::Kind kind = Alert::Kind::Service;
  std::int64_t queuedMs = 0;  // wall clock, ms since 1970
  std::string subject;
  bool reported = false;             // the first pass is over and its failures logged
  std::vector<Delivery> deliveries;  // by entry position
  // Kept in memory only:
  std::optional<std::string> message;  // while the outbox does not hold it
  bool stored = false;                 // the outbox has a row for it
  bool dirty = false;                  // the outbox's row is behind this state

  bool waiting() const;
  bool delivered() const;
  bool sending() const;
};

// Delivered alerts leave from the front, nearly always: a deque lets the oldest go without
// moving the rest, where a vector moved every alert behind it for each delivery, so that a
// backlog of n alerts took n²/2 moves to drain.
using AlertQueue = std::deque<QueuedAlert>;

struct EntryState {
  int failures = 0;
  std::optional<Deadline> backoffUntil;
  bool tlsNoted = false;  // its TLS verdict has been logged
  // No alert with a lower id waits for this entry; nextFor() and wakeFor() look from there.
  // Alerts an entry is done with stay queued while other entries still wait for them, and
  // passDone() moves this mark past them once instead of each turn passing over them all.
  std::int64_t waitingFrom = 0;
  std::uint64_t sent = 0;    // messages taken since the start
  std::uint64_t failed = 0;  // attempts failed since the start

  bool backingOff(Deadline now) const { return backoffUntil && now < *backoffUntil; }
};

std::optional<std::size_t> diskTarget(const QueuedAlert& alert, const std::vector<EntryState>& entries, Deadline now);
std::optional<std::size_t> nextFor(std::size_t entry, const AlertQueue& alerts, const std::vector<EntryState>& entries,
                                   Deadline now);
void passDone(std::size_t entry, const AlertQueue& alerts, EntryState& state);
std::optional<Deadline> wakeFor(std::size_t entry, const AlertQueue& alerts, const std::vector<EntryState>& entries,
                                Deadline now);
bool expired(const QueuedAlert& alert, const RetryPolicy& policy, std::int64_t nowMs);
bool firstPassOver(const QueuedAlert& alert);
bool followServers(QueuedAlert& alert, const std::vector<std::string>& servers);

}  // namespace mailer
