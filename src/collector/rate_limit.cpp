/*
 * Keeps one window per key: allow() spends its budget or counts the line as left out, and
 * takeLeftOut() hands over those counts and drops keys with no line written since its previous
 * call.
 */
#include "collector/rate_limit.h"

namespace collector {

bool LineBudget::allow(std::string_view key, Clock::time_point now) {
  auto it = windows_.find(std::string(key));
  if (it == windows_.end()) {
    const bool room = windows_.size() < maxKeys_;
    // "other" comes on top of maxKeys_: with a limit of 2, the third address creates it and later
    // new ones share its window.
    it = windows_.try_emplace(room ? std::string(key) : std::string("other"), Window{now}).first;
  }
  Window& w = it->second;
  if (now - w.start >= std::chrono::seconds(1)) {
    w.start = now;
    w.written = 0;
  }
  if (w.written < perSecond_) {
    ++w.written;
    return true;
  }
  ++w.leftOut;
  return false;
}

std::vector<std::pair<std::string, std::uint64_t>> LineBudget::takeLeftOut() {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (it->second.leftOut > 0) {
      out.emplace_back(it->first, it->second.leftOut);
      it->second.leftOut = 0;
    }
    // Quiet keys are forgotten, so the table only holds the addresses of the moment.
    if (it->second.written == 0 && it->second.leftOut == 0) {
      it = windows_.erase(it);
    } else {
      it->second.written = 0;
      ++it;
    }
  }
  return out;
}

}  // namespace collector
