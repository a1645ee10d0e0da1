#include "collector/connection_table.h"

namespace collector {

std::optional<uid_t> ConnectionTable::ask(std::uint64_t peer) {
  if (!owners_) return std::nullopt;
  ++asked_;
  return owners_(peer);
}

// Every held connection's owner, for those not asked yet.
void ConnectionTable::askAll() {
  for (Entry& e : entries_) {
    if (e.asked || !e.drop) continue;
    e.asked = true;
    e.owner = ask(e.peer);
    if (e.owner) ++perOwner_[*e.owner];
  }
}

std::optional<ConnectionTable::Handle> ConnectionTable::admit(std::uint64_t peer, std::function<void()> drop) {
  // Below both bounds no user can exceed its share and nobody gives way: nothing to ask.
  const bool couldMatter = held_ >= perUser_ || held_ >= capacity_;
  std::optional<uid_t> owner;
  if (couldMatter) {
    askAll();
    owner = ask(peer);
  }
  if (owner && !isRoot(owner)) {
    if (auto it = perOwner_.find(*owner); it != perOwner_.end() && it->second >= perUser_) return std::nullopt;
  }
  while (held_ >= capacity_) {
    // Room is made from other users' waiting connections first; root's own waiting ones
    // give way only to root.
    auto victim = oldestWaiting(/*rootToo=*/false);
    if (!victim && isRoot(owner)) victim = oldestWaiting(/*rootToo=*/true);
    if (!victim) return std::nullopt;
    dropEntry(*victim);
  }
  entries_.push_back(Entry{peer, owner, couldMatter, true, std::move(drop)});
  ++held_;
  if (owner) ++perOwner_[*owner];
  return std::prev(entries_.end());
}

// The slot and the owner's share of an entry that still held them.
void ConnectionTable::releaseSlot(const Entry& e) {
  --held_;
  if (e.owner) {
    if (auto it = perOwner_.find(*e.owner); it != perOwner_.end() && --it->second == 0) perOwner_.erase(it);
  }
}

// A dropped entry stays listed (its connection still unwinds) but holds no slot.
bool ConnectionTable::dropEntry(Handle h) {
  if (!h->drop) return false;
  auto drop = std::move(h->drop);
  h->drop = nullptr;
  h->waiting = false;
  releaseSlot(*h);
  drop();
  return true;
}

void ConnectionTable::remove(Handle h) {
  if (h->drop) releaseSlot(*h);
  entries_.erase(h);
}

std::optional<ConnectionTable::Handle> ConnectionTable::oldestWaiting(bool rootToo) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->waiting && it->drop && (rootToo || !isRoot(it->owner))) return it;
  }
  return std::nullopt;
}

bool ConnectionTable::dropOldestWaiting() {
  askAll();  // root's connections go last
  auto victim = oldestWaiting(false);
  if (!victim) victim = oldestWaiting(true);
  return victim && dropEntry(*victim);
}

void ConnectionTable::dropAllWaiting() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);  // a drop may not remove the entry, but stay safe if it does
    if (it->waiting) dropEntry(it);
    it = next;
  }
}

void ConnectionTable::dropAll() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    dropEntry(it);
    it = next;
  }
}

}  // namespace collector
