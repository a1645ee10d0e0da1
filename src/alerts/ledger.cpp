#include "alerts/ledger.h"

#include <algorithm>

namespace alerts {

namespace {

// Reports in a row that must miss an open incident's key before it closes: one missing report
// may be the agent reloading its configuration.
constexpr int kAbsentReports = 3;

}  // namespace

const char* conditionName(Condition c) {
  switch (c) {
    case Condition::Down: return "down";
    case Condition::Released: return "released";
    case Condition::Full: return "full";
    case Condition::Unmounted: return "unmounted";
    case Condition::Silent: return "silent";
  }
  return "down";
}

Ledger::Ledger(Policy policy) : policy_(policy) {}

void Ledger::restore(LedgerState state) {
  for (Mute& m : state.mutes) {
    const std::string name = m.name;
    mutes_[name] = std::move(m);
  }
  for (Incident& i : state.incidents) {
    const auto k = std::make_pair(i.key, i.condition);
    open_[k] = std::move(i);
  }
  for (Flap& f : state.flaps) {
    const Key k = f.key;
    flaps_[k] = std::move(f);
  }
  for (auto& [k, open] : state.told) told_[std::move(k)] = open;
  for (HeldChange& h : state.held) {
    auto k = std::make_pair(h.key, h.condition);
    held_[std::move(k)] = std::move(h);
  }
  burst_ = std::move(state.burst);
}

void Ledger::markIncident(const Key& key, Condition c) {
  const auto it = open_.find({key, c});
  if (it != open_.end()) {
    writes_.incidents.push_back(it->second);
  } else {
    writes_.closed.emplace_back(key, c);
  }
}

Verdict Ledger::apply(const Change& change, const std::string& subject, std::uint64_t now, const std::string& body) {
  const auto k = std::make_pair(change.key, change.condition);
  const auto it = open_.find(k);
  if (change.opens) {
    // An agent that restarts announces what is still wrong once more: the same incident.
    if (it != open_.end()) return Verdict{Verdict::Mail::AlreadyOpen, it->second.since, 0};
    Incident i{change.key, change.condition, change.at, 0, subject, body};
    if (policy_.reminderSeconds > 0) i.nextReminder = std::max(change.at, now) + policy_.reminderSeconds;
    open_[k] = std::move(i);
  } else if (it != open_.end()) {
    open_.erase(it);
  } else if (toldOver(change.key, change.condition)) {
    // Its recipient knows it is over (resolved by hand, no longer monitored): not a change,
    // but a flapping key's settling mail tells the state of its last alert, and this is it.
    if (const auto f = flaps_.find(change.key); f != flaps_.end()) {
      f->second.lastSubject = subject;
      writes_.flaps.push_back(f->second);
    }
    return Verdict{Verdict::Mail::AlreadyOver, 0, 0};
  }
  markIncident(change.key, change.condition);

  // The agent's own silence has one mail each way already; it never flaps.
  if (change.key.kind == Kind::Agent) return Verdict{};
  Flap& f = flaps_[change.key];
  f.key = change.key;
  f.changes.push_back(now);
  const std::uint64_t from = now >= policy_.flapSeconds ? now - policy_.flapSeconds : 0;
  f.changes.erase(f.changes.begin(),
                  std::find_if(f.changes.begin(), f.changes.end(), [from](std::uint64_t t) { return t > from; }));
  f.lastChange = now;
  f.lastSubject = subject;
  Verdict v;
  if (f.flapping) {
    ++f.held;
    v.mail = Verdict::Mail::HeldWhileFlapping;
  } else if (policy_.flapChanges > 0 && f.changes.size() >= policy_.flapChanges) {
    f.flapping = true;
    f.held = 0;
    v.mail = Verdict::Mail::Flapping;
    v.changes = static_cast<unsigned>(f.changes.size());
  }
  writes_.flaps.push_back(f);
  // The flapping mail stands in for this change, and those after it wait for the settling:
  // either way the change is held, and what it means is told when the key settles.
  if (v.mail != Verdict::Mail::Now) {
    hold(HeldChange{change.key, change.condition, change.opens, change.at, subject, body});
  }
  return v;
}

void Ledger::close(const Key& key, Condition c) {
  if (open_.erase({key, c}) == 0) return;
  markIncident(key, c);
}

std::vector<Change> Ledger::observe(const Key& key, const std::vector<Condition>& failing, bool clear,
                                    std::uint64_t at) {
  std::vector<Change> found;
  for (const Condition c : failing) {
    if (!open_.contains({key, c})) found.push_back(Change{key, c, true, at});
  }
  // Only an all-clear status ends an incident: a status with other trouble says nothing of it.
  if (clear) {
    for (auto it = open_.lower_bound({key, Condition::Down}); it != open_.end() && it->first.first == key; ++it) {
      if (it->first.second != Condition::Silent) found.push_back(Change{key, it->first.second, false, at});
    }
  }
  if (found.empty()) {
    disagreements_.erase(key);
    return found;
  }
  if (++disagreements_[key] < 2) return {};
  disagreements_.erase(key);
  return found;
}

bool Ledger::admit(const std::string& subject, std::uint64_t now) { return admit(HeldMail{now, subject}); }

bool Ledger::admit(HeldMail mail) {
  const std::uint64_t now = mail.at;
  if (policy_.burstMails == 0) return true;
  const bool windowOver = burst_.windowStart == 0 || now >= burst_.windowStart + policy_.burstSeconds;
  // A window that held mail ends with its digest (tick()), never by being written over.
  if (windowOver && burst_.held.empty()) {
    burst_.windowStart = std::max<std::uint64_t>(now, 1);
    burst_.sent = 0;
  }
  if (burst_.held.empty() && burst_.sent < policy_.burstMails) {
    ++burst_.sent;
    writes_.burst = burst_;
    return true;
  }
  burst_.held.push_back(std::move(mail));
  writes_.burst = burst_;
  return false;
}

std::optional<Burst> Ledger::takeDigest() {
  if (burst_.held.empty()) return std::nullopt;
  Burst out = std::move(burst_);
  burst_ = Burst{};
  writes_.burst = burst_;
  return out;
}

void Ledger::setThread(const Key& key, Condition c, const std::string& messageId) {
  const auto it = open_.find({key, c});
  if (it == open_.end()) return;
  it->second.thread = messageId;
  writes_.incidents.push_back(it->second);
}

void Ledger::setFlapThread(const Key& key, const std::string& messageId) {
  const auto f = flaps_.find(key);
  if (f == flaps_.end()) return;
  f->second.thread = messageId;
  writes_.flaps.push_back(f->second);
}

void Ledger::noteLastSubject(const Key& key, const std::string& subject) {
  const auto f = flaps_.find(key);
  if (f == flaps_.end()) return;
  f->second.lastSubject = subject;
  writes_.flaps.push_back(f->second);
}

bool covers(std::string_view name, const Key& key) {
  if (name == kMuteEverything) return true;
  if (key.kind == Kind::Agent) return false;
  if (name == key.name) return true;
  return key.kind == Kind::Disk && key.name.size() == name.size() + 1 && key.name.front() == '/' &&
         key.name.compare(1, std::string::npos, name) == 0;
}

bool Ledger::muted(const Key& key, std::uint64_t now) const {
  for (const auto& [name, m] : mutes_) {
    if (now < m.until && covers(name, key)) return true;
  }
  return false;
}

void Ledger::mute(Mute m) {
  writes_.mutes.push_back(m);
  const std::string name = m.name;
  mutes_[name] = std::move(m);
}

std::optional<Mute> Ledger::unmute(const std::string& name) {
  const auto it = mutes_.find(name);
  if (it == mutes_.end()) return std::nullopt;
  Mute ended = std::move(it->second);
  mutes_.erase(it);
  writes_.mutesGone.push_back(name);
  return ended;
}

void Ledger::told(const Key& key, Condition c, bool open) {
  const auto k = std::make_pair(key, c);
  // Told now: a mail held before about the same is no longer news.
  if (held_.erase(k) > 0) writes_.heldGone.push_back(k);
  const auto it = told_.find(k);
  if (it != told_.end() && it->second == open) return;
  told_[k] = open;
  writes_.told.emplace_back(k, open);
}

bool Ledger::toldOpen(const Key& key, Condition c) const {
  const auto it = told_.find({key, c});
  return it != told_.end() && it->second;
}

bool Ledger::toldOver(const Key& key, Condition c) const {
  const auto it = told_.find({key, c});
  return it != told_.end() && !it->second;
}

void Ledger::hold(HeldChange change) {
  auto k = std::make_pair(change.key, change.condition);
  writes_.held.push_back(change);
  held_[std::move(k)] = std::move(change);
}

bool Ledger::flappingNow(const Key& key) const {
  const auto f = flaps_.find(key);
  return f != flaps_.end() && f->second.flapping;
}

std::vector<HeldChange> Ledger::release(std::uint64_t now) {
  std::vector<HeldChange> out;
  for (auto it = held_.begin(); it != held_.end();) {
    const Key& key = it->first.first;
    if (muted(key, now) || flappingNow(key)) {
      ++it;
      continue;
    }
    // The difference between what was told and what is: one that began and ended inside the
    // hold is no difference.
    HeldChange h = std::move(it->second);
    writes_.heldGone.push_back(it->first);
    it = held_.erase(it);
    if (h.opens != toldOpen(h.key, h.condition)) {
      told(h.key, h.condition, h.opens);
      out.push_back(std::move(h));
    }
  }
  return out;
}

std::vector<HeldChange> Ledger::heldChanges() const {
  std::vector<HeldChange> out;
  for (const auto& [k, h] : held_) out.push_back(h);
  return out;
}

void Ledger::dropHeld(const Key& key) {
  for (auto it = held_.lower_bound({key, Condition::Down}); it != held_.end() && it->first.first == key;) {
    writes_.heldGone.push_back(it->first);
    it = held_.erase(it);
  }
}

// One walk of the open incidents, a key at a time (they are ordered by key): a report costs a
// look at each open key, however many incidents a long-running host has.
std::vector<Incident> Ledger::sweep(const std::vector<Key>& monitored) {
  const std::set<Key> seen(monitored.begin(), monitored.end());
  std::vector<Incident> closed;
  std::map<Key, int> stillAbsent;
  for (auto it = open_.begin(); it != open_.end();) {
    const Key key = it->first.first;
    auto next = it;
    bool released = false;
    while (next != open_.end() && next->first.first == key) {
      released = released || next->first.second == Condition::Released;
      ++next;
    }
    // The agent's silence is no service; a service released from monitoring is one the agent
    // gave up on, and says so by leaving it alone.
    if (key.kind == Kind::Agent || released || seen.contains(key)) {
      it = next;
      continue;
    }
    const auto was = absent_.find(key);
    const int count = (was == absent_.end() ? 0 : was->second) + 1;
    if (count < kAbsentReports) {
      stillAbsent.emplace(key, count);
      it = next;
      continue;
    }
    while (it != next) {
      closed.push_back(std::move(it->second));
      const Condition c = it->first.second;
      it = open_.erase(it);
      markIncident(key, c);
    }
  }
  absent_ = std::move(stillAbsent);
  return closed;
}

std::vector<Incident> Ledger::resolve(const std::string& name) {
  std::vector<Incident> closed;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->first.first.kind == Kind::Agent || !covers(name, it->first.first)) {
      ++it;
      continue;
    }
    closed.push_back(std::move(it->second));
    const auto k = it->first;
    it = open_.erase(it);
    markIncident(k.first, k.second);
  }
  return closed;
}

std::size_t Ledger::ack(const std::string& name, std::uint64_t until) {
  std::size_t n = 0;
  for (auto& [k, i] : open_) {
    if (!covers(name, k.first)) continue;
    i.ackedUntil = until;
    writes_.incidents.push_back(i);
    ++n;
  }
  return n;
}

std::uint64_t Ledger::latestStart() const {
  std::uint64_t latest = burst_.windowStart;
  for (const auto& [k, f] : flaps_) latest = std::max(latest, f.lastChange);
  for (const auto& [name, m] : mutes_) latest = std::max(latest, m.since);
  return latest;
}

void Ledger::rebase(std::int64_t step) {
  if (step == 0) return;
  auto shift = [step](std::uint64_t& t) {
    if (t == 0 || t == kUntilClosed) return;
    const std::int64_t moved = static_cast<std::int64_t>(t) + step;
    t = moved > 0 ? static_cast<std::uint64_t>(moved) : 1;
  };
  shift(burst_.windowStart);
  for (auto& [k, f] : flaps_) {
    for (std::uint64_t& t : f.changes) shift(t);
    shift(f.lastChange);
  }
  for (auto& [name, m] : mutes_) {
    shift(m.since);
    shift(m.until);
  }
  for (auto& [k, i] : open_) {
    shift(i.nextReminder);
    shift(i.ackedUntil);
  }
  rewriteAll_ = true;
}

std::vector<Mute> Ledger::mutes() const {
  std::vector<Mute> out;
  for (const auto& [name, m] : mutes_) out.push_back(m);
  return out;
}

Due Ledger::tick(std::uint64_t now) {
  Due due;
  for (auto it = mutes_.begin(); it != mutes_.end();) {
    if (now < it->second.until) {
      ++it;
      continue;
    }
    writes_.mutesGone.push_back(it->first);
    due.expired.push_back(std::move(it->second));
    it = mutes_.erase(it);
  }
  if (burst_.windowStart != 0 && now >= burst_.windowStart + policy_.burstSeconds) {
    if (!burst_.held.empty()) due.digest = burst_;
    burst_ = Burst{};
    writes_.burst = burst_;
  }
  for (auto it = flaps_.begin(); it != flaps_.end();) {
    Flap& f = it->second;
    const bool stable = now >= f.lastChange + policy_.flapSeconds;
    if (f.flapping && stable) {
      // The settling mail tells the key's state now; held behind a mute, the held changes
      // tell it at the mute's end instead.
      due.settled.push_back(f);
      if (!muted(f.key, now)) {
        for (Condition c : {Condition::Down, Condition::Released, Condition::Full, Condition::Unmounted}) {
          told(f.key, c, open_.contains({f.key, c}));
        }
        dropHeld(f.key);
      }
    }
    // A key that is not flapping keeps its record only while a change of it counts.
    if (stable) {
      writes_.flapsGone.push_back(it->first);
      it = flaps_.erase(it);
    } else {
      ++it;
    }
  }
  if (policy_.reminderSeconds > 0) {
    for (auto& [k, i] : open_) {
      if (i.nextReminder == 0 || now < i.nextReminder) continue;
      if (flappingNow(k.first)) continue;
      // Reminded of only what was told, and not while a mute or an ack holds its reminders.
      if (toldOpen(k.first, k.second) && !muted(k.first, now) && now >= i.ackedUntil) due.reminders.push_back(i);
      while (i.nextReminder <= now) i.nextReminder += policy_.reminderSeconds;
      writes_.incidents.push_back(i);
    }
  }
  return due;
}

std::optional<Incident> Ledger::open(const Key& key, Condition c) const {
  const auto it = open_.find({key, c});
  if (it == open_.end()) return std::nullopt;
  return it->second;
}

std::vector<Incident> Ledger::openIncidents() const {
  std::vector<Incident> out;
  out.reserve(open_.size());
  for (const auto& [k, i] : open_) out.push_back(i);
  return out;
}

std::size_t Ledger::flapping() const {
  return static_cast<std::size_t>(
      std::count_if(flaps_.begin(), flaps_.end(), [](const auto& f) { return f.second.flapping; }));
}

std::vector<Flap> Ledger::flappingNow() const {
  std::vector<Flap> out;
  for (const auto& [key, f] : flaps_) {
    if (f.flapping) out.push_back(f);
  }
  return out;
}

Writes Ledger::snapshot() {
  writes_ = Writes{};
  Writes out;
  out.replaceAll = true;
  for (const auto& [k, i] : open_) out.incidents.push_back(i);
  for (const auto& [k, f] : flaps_) out.flaps.push_back(f);
  for (const auto& [name, m] : mutes_) out.mutes.push_back(m);
  for (const auto& [k, open] : told_) out.told.emplace_back(k, open);
  for (const auto& [k, h] : held_) out.held.push_back(h);
  out.burst = burst_;
  rewriteAll_ = false;
  return out;
}

Writes Ledger::takeWrites() {
  if (rewriteAll_) return snapshot();
  Writes out = std::move(writes_);
  writes_ = Writes{};
  return out;
}

}  // namespace alerts
