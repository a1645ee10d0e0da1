#include "mailer/schedule.h"

#include <algorithm>

namespace mailer {

namespace {

bool isDelivered(const Delivery& d) { return d.state == Delivery::State::Delivered; }

// Where an entry's waiting alerts begin: at its mark, found by id (the queue is in id order).
std::size_t firstAfterMark(const AlertQueue& alerts, const EntryState& entry) {
  const auto it = std::lower_bound(alerts.begin(), alerts.end(), entry.waitingFrom,
                                   [](const QueuedAlert& a, std::int64_t id) { return a.id < id; });
  return static_cast<std::size_t>(it - alerts.begin());
}

}  // namespace

bool QueuedAlert::waiting() const {
  return std::any_of(deliveries.begin(), deliveries.end(), [](const Delivery& d) { return d.waiting(); });
}
bool QueuedAlert::delivered() const { return std::any_of(deliveries.begin(), deliveries.end(), isDelivered); }
bool QueuedAlert::sending() const {
  return std::any_of(deliveries.begin(), deliveries.end(), [](const Delivery& d) { return d.sending; });
}

std::chrono::seconds retryDelay(const RetryPolicy& policy, int failures) {
  std::chrono::seconds delay = policy.first;
  for (int i = 1; i < failures && delay < policy.longest; ++i) delay *= 2;
  return std::min(delay, policy.longest);
}

std::optional<std::size_t> diskTarget(const QueuedAlert& alert, const std::vector<EntryState>& entries, Deadline now) {
  if (alert.delivered() || alert.sending()) return std::nullopt;
  for (std::size_t i = 0; i < alert.deliveries.size() && i < entries.size(); ++i) {
    if (alert.deliveries[i].waiting() && !entries[i].backingOff(now)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> nextFor(std::size_t entry, const AlertQueue& alerts, const std::vector<EntryState>& entries,
                                   Deadline now) {
  if (entry >= entries.size() || entries[entry].backingOff(now)) return std::nullopt;
  bool diskHeld = false;
  for (std::size_t i = firstAfterMark(alerts, entries[entry]); i < alerts.size(); ++i) {
    const QueuedAlert& a = alerts[i];
    if (entry >= a.deliveries.size() || !a.deliveries[entry].waiting()) continue;
    if (a.kind != Alert::Kind::Disk) return i;
    // A disk alert is this entry's only while no entry before it can take it; otherwise it
    // is another entry's business. It may still come back here (the other entry may fail
    // it), so the disk alerts after it wait: a disk's "freed" must not overtake its "full".
    if (diskHeld) continue;
    if (diskTarget(a, entries, now) == entry) return i;
    if (!a.delivered()) diskHeld = true;
  }
  return std::nullopt;
}

void passDone(std::size_t entry, const AlertQueue& alerts, EntryState& state) {
  std::size_t i = firstAfterMark(alerts, state);
  while (i < alerts.size() && !(entry < alerts[i].deliveries.size() && alerts[i].deliveries[entry].waiting())) ++i;
  // Past the last alert: whatever is queued later has a higher id.
  if (i < alerts.size()) {
    state.waitingFrom = alerts[i].id;
  } else if (!alerts.empty()) {
    state.waitingFrom = std::max(state.waitingFrom, alerts.back().id + 1);
  }
}

std::optional<Deadline> wakeFor(std::size_t entry, const AlertQueue& alerts, const std::vector<EntryState>& entries,
                                Deadline now) {
  // A backoff that is over is no reason to wake: what holds the entry now (a disk alert that
  // an earlier entry is due to take) changes only by an event that wakes it anyway.
  if (entry >= entries.size() || !entries[entry].backingOff(now)) return std::nullopt;
  const auto from = alerts.begin() + static_cast<std::ptrdiff_t>(firstAfterMark(alerts, entries[entry]));
  const bool hasMail = std::any_of(from, alerts.end(), [entry](const QueuedAlert& a) {
    return entry < a.deliveries.size() && a.deliveries[entry].waiting() && !a.sending();
  });
  if (!hasMail) return std::nullopt;
  return entries[entry].backoffUntil;
}

bool expired(const QueuedAlert& alert, const RetryPolicy& policy, std::int64_t nowMs) {
  if (alert.sending()) return false;
  return nowMs - alert.queuedMs >= std::chrono::duration_cast<std::chrono::milliseconds>(policy.giveUpAfter).count();
}

bool firstPassOver(const QueuedAlert& a) {
  if (a.kind == Alert::Kind::Disk && a.delivered()) return true;
  return std::all_of(a.deliveries.begin(), a.deliveries.end(),
                     [](const Delivery& d) { return d.attempts > 0 || !d.waiting(); });
}

bool followServers(QueuedAlert& alert, const std::vector<std::string>& servers) {
  std::vector<Delivery> old = std::move(alert.deliveries);
  std::vector<bool> used(old.size(), false);
  alert.deliveries.clear();
  bool changed = old.size() != servers.size();
  const bool done = alert.kind == Alert::Kind::Disk && std::any_of(old.begin(), old.end(), isDelivered);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    Delivery d;
    d.server = servers[i];
    // The same text at the same position first, then anywhere: an entry that moved keeps its state.
    std::optional<std::size_t> match;
    if (i < old.size() && !used[i] && old[i].server == servers[i]) match = i;
    for (std::size_t j = 0; !match && j < old.size(); ++j) {
      if (!used[j] && old[j].server == servers[i]) match = j;
    }
    if (match) {
      used[*match] = true;
      d = old[*match];
      changed = changed || *match != i;
    } else {
      changed = true;
      // A disk alert that one server took needs no other.
      if (done) d.state = Delivery::State::NotNeeded;
    }
    alert.deliveries.push_back(std::move(d));
  }
  return changed;
}

}  // namespace mailer
