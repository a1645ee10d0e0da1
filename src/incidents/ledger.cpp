/*
 * Keeps the open incidents of each key and decides which changes deserve a mail. apply() takes one
 * change, updates open_ and the key's flap record, and returns a verdict; observe() only proposes
 * changes from a status, and muted() and admit() are separate questions that apply() does not ask.
 * Time is passed in by the caller, and tick() must be called regularly, because burst windows and
 * flapping end there and reminders come from it. After restore(), changes to incidents, flaps,
 * mutes and the burst collect in writes_ until takeWrites() hands them over.
 */
#include "incidents/ledger.h"

#include <algorithm>

namespace incidents {

const char* conditionName(Condition c) {
  switch (c) {
    case Condition::Down: return "down";
    case Condition::Released: return "released";
    case Condition::Full: return "full";
    case Condition::Unmounted: return "unmounted";
    case Condition::Silent: return "silent";
  }
  // Reached only by a value that has no case above.
  return "down";
}

Ledger::Ledger(Policy policy) : policy_(policy) {}

// Adds to what is already held, a later entry replacing an earlier one under the same key, and
// queues nothing in writes_.
void Ledger::restore(std::vector<Incident> incidents, std::vector<Flap> flaps, Burst burst, std::vector<Mute> mutes) {
  for (Mute& m : mutes) {
    const std::string name = m.name;
    mutes_[name] = std::move(m);
  }
  for (Incident& i : incidents) {
    const auto k = std::make_pair(i.key, i.condition);
    open_[k] = std::move(i);
  }
  for (Flap& f : flaps) {
    const Key k = f.key;
    flaps_[k] = std::move(f);
  }
  burst_ = std::move(burst);
}

// Reads open_ to tell an opening from a closing, so it must run after open_ has been changed.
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
    // Counted from the later of the two times, so a change reported late is not reminded of at
    // once: at 100, now 500 and a period of 3600 give 4100.
    if (policy_.reminderSeconds > 0) i.nextReminder = std::max(change.at, now) + policy_.reminderSeconds;
    open_[k] = std::move(i);
  } else if (it != open_.end()) {
    open_.erase(it);
  }
  // A closing with no open incident also gets here: it is written as closed and counts towards
  // flapping.
  markIncident(change.key, change.condition);

  // The agent's own silence has one mail each way already; it never flaps.
  if (change.key.kind == Kind::Agent) return Verdict{};
  Flap& f = flaps_[change.key];
  f.key = change.key;
  f.changes.push_back(now);
  // The times are unsigned, so a clock below flapSeconds must not be subtracted from. With 600
  // seconds and now 1000, a change at 400 drops out and one at 401 still counts.
  const std::uint64_t from = now >= policy_.flapSeconds ? now - policy_.flapSeconds : 0;
  f.changes.erase(f.changes.begin(),
                  std::find_if(f.changes.begin(), f.changes.end(), [from](std::uint64_t t) { return t > from; }));
  f.lastChange = now;
  f.lastSubject = subject;
  Verdict v;
  // Once set, flapping outlasts the count of changes: only tick() ends it, after flapSeconds
  // without a change. With flapChanges 4, the fourth change in the window gives Flapping and the
  // fifth is held.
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
  return v;
}

// Ends an incident without a verdict and without counting a change towards flapping.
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
    // Incidents are sorted by key, then condition, so the scan relies on Down sorting before the
    // other conditions.
    for (auto it = open_.lower_bound({key, Condition::Down}); it != open_.end() && it->first.first == key; ++it) {
      if (it->first.second != Condition::Silent) found.push_back(Change{key, it->first.second, false, at});
    }
  }
  if (found.empty()) {
    disagreements_.erase(key);
    return found;
  }
  // Two disagreeing statuses in a row are needed, counted per key whatever the conditions; the
  // second one's findings are returned. An agreeing status in between starts the count again.
  if (++disagreements_[key] < 2) return {};
  disagreements_.erase(key);
  return found;
}

bool Ledger::admit(const std::string& subject, std::uint64_t now) {
  if (policy_.burstMails == 0) return true;
  const bool windowOver = burst_.windowStart == 0 || now >= burst_.windowStart + policy_.burstSeconds;
  // A window that held mail ends with its digest (tick()), never by being written over.
  if (windowOver && burst_.held.empty()) {
    // A start of 0 means no window, so a clock at 0 is stored as 1.
    burst_.windowStart = std::max<std::uint64_t>(now, 1);
    burst_.sent = 0;
  }
  // Once one mail is held, later ones are held too, even past the window's end, until tick() takes
  // the digest.
  if (burst_.held.empty() && burst_.sent < policy_.burstMails) {
    ++burst_.sent;
    writes_.burst = burst_;
    return true;
  }
  burst_.held.push_back(HeldMail{now, subject});
  writes_.burst = burst_;
  return false;
}

namespace {

// A mute's name covers a key by the agent's service name, or by the device with or without
// its leading "/"; "host" covers everything.
bool covers(const std::string& name, const Key& key) {
  if (name == kMuteEverything) return true;
  // The agent's own incidents are covered by kMuteEverything alone, even if a mute's name equals
  // the key's.
  if (key.kind == Kind::Agent) return false;
  if (name == key.name) return true;
  return key.kind == Kind::Disk && key.name.size() == name.size() + 1 && key.name.front() == '/' &&
         key.name.compare(1, std::string::npos, name) == 0;
}

}  // namespace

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

// The ended mute must already be out of mutes_, or one lifted early would still cover its own
// incidents. Those under another running mute stay held back.
std::vector<Incident> Ledger::releasedBy(const Mute& ended, std::uint64_t now) const {
  std::vector<Incident> out;
  for (const auto& [k, i] : open_) {
    // One that began before the mute was mailed then: the mute held nothing of it.
    if (i.since >= ended.since && covers(ended.name, k.first) && !muted(k.first, now)) out.push_back(i);
  }
  return out;
}

// Leaves stillOpen untouched when no mute has this name.
std::optional<Mute> Ledger::unmute(const std::string& name, std::uint64_t now, std::vector<Incident>& stillOpen) {
  const auto it = mutes_.find(name);
  if (it == mutes_.end()) return std::nullopt;
  Mute ended = std::move(it->second);
  mutes_.erase(it);
  writes_.mutesGone.push_back(name);
  stillOpen = releasedBy(ended, now);
  return ended;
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
    Mute ended = std::move(it->second);
    writes_.mutesGone.push_back(it->first);
    it = mutes_.erase(it);
    for (Incident& i : releasedBy(ended, now)) due.unmuted.push_back(std::move(i));
    due.expired.push_back(std::move(ended));
  }
  if (burst_.windowStart != 0 && now >= burst_.windowStart + policy_.burstSeconds) {
    // The digest is copied before the reset, which leaves no window open until admit() starts one.
    if (!burst_.held.empty()) due.digest = burst_;
    burst_ = Burst{};
    writes_.burst = burst_;
  }
  for (auto it = flaps_.begin(); it != flaps_.end();) {
    Flap& f = it->second;
    const bool stable = now >= f.lastChange + policy_.flapSeconds;
    // The copy carries the held count, which is lost with the record below. Reminders come after
    // this loop, so a key that settles now can be reminded of in the same tick.
    if (f.flapping && stable) due.settled.push_back(f);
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
      // 0 means no reminder was ever set for this incident.
      if (i.nextReminder == 0 || now < i.nextReminder) continue;
      const auto f = flaps_.find(k.first);
      // The due time is not moved on, so the reminder goes out once the key has settled.
      if (f != flaps_.end() && f->second.flapping) continue;
      // One reminder stands for all the missed ones: due at 100 with a period of 60 and now 250,
      // the next becomes 280.
      due.reminders.push_back(i);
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

// The full state supersedes the pending writes, so they are dropped rather than applied again on
// top of it.
Writes Ledger::snapshot() {
  writes_ = Writes{};
  Writes out;
  out.replaceAll = true;
  for (const auto& [k, i] : open_) out.incidents.push_back(i);
  for (const auto& [k, f] : flaps_) out.flaps.push_back(f);
  for (const auto& [name, m] : mutes_) out.mutes.push_back(m);
  out.burst = burst_;
  return out;
}

Writes Ledger::takeWrites() {
  Writes out = std::move(writes_);
  writes_ = Writes{};
  return out;
}

}  // namespace incidents
