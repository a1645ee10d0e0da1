#include "collector/connection_table.h"

namespace collector {

std::optional<ConnectionTable::Handle> ConnectionTable::Admit(std::optional<uid_t> owner,
                                                              std::function<void()> drop) {
  if (owner && !IsRoot(owner)) {
    if (auto it = perOwner_.find(*owner); it != perOwner_.end() && it->second >= perUser_) return std::nullopt;
  }
  while (held_ >= capacity_) {
    // Room is made from other users' waiting connections first; root's own waiting ones
    // give way only to root.
    auto victim = OldestWaiting(/*rootToo=*/false);
    if (!victim && IsRoot(owner)) victim = OldestWaiting(/*rootToo=*/true);
    if (!victim) return std::nullopt;
    Drop(*victim);
  }
  entries_.push_back(Entry{owner, true, std::move(drop)});
  ++held_;
  if (owner) ++perOwner_[*owner];
  return std::prev(entries_.end());
}

// A dropped entry stays listed (its connection still unwinds) but holds no slot.
bool ConnectionTable::Drop(Handle h) {
  if (!h->drop) return false;
  auto drop = std::move(h->drop);
  h->drop = nullptr;
  h->waiting = false;
  --held_;
  if (h->owner) {
    if (auto it = perOwner_.find(*h->owner); it != perOwner_.end() && --it->second == 0) perOwner_.erase(it);
  }
  drop();
  return true;
}

void ConnectionTable::Remove(Handle h) {
  if (h->drop) {
    --held_;
    if (h->owner) {
      if (auto it = perOwner_.find(*h->owner); it != perOwner_.end() && --it->second == 0) perOwner_.erase(it);
    }
  }
  entries_.erase(h);
}

std::optional<ConnectionTable::Handle> ConnectionTable::OldestWaiting(bool rootToo) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->waiting && it->drop && (rootToo || !IsRoot(it->owner))) return it;
  }
  return std::nullopt;
}

bool ConnectionTable::DropOldestWaiting() {
  auto victim = OldestWaiting(false);
  if (!victim) victim = OldestWaiting(true);
  return victim && Drop(*victim);
}

void ConnectionTable::DropAllWaiting() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);  // a drop may not remove the entry, but stay safe if it does
    if (it->waiting) Drop(it);
    it = next;
  }
}

}  // namespace collector
