// A bound on how often one kind of log line is written per peer address, so that a client
// that fails its handshakes in a loop cannot fill the disk.
//
// LineBudget::allow()      — whether a line for `key` may be written now; counts it as
//                            left out otherwise.
// LineBudget::takeLeftOut()— the keys with lines left out since the last call, and how many;
//                            starts a new window for every key and forgets quiet ones.
// LineBudget::empty()      — whether no key is tracked (nothing to summarise later).
//
// Each key gets `perSecond` lines in each one-second window. At most `maxKeys` keys are
// told apart; the rest share one key, "other", so a client that cycles through the whole
// 127.0.0.0/8 range gains nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace collector {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LineBudget(unsigned perSecond, std::size_t maxKeys) : perSecond_(perSecond), maxKeys_(maxKeys) {}

  bool allow(std::string_view key, Clock::time_point now);
  std::vector<std::pair<std::string, std::uint64_t>> takeLeftOut();
  bool empty() const { return windows_.empty(); }

 private:
  struct Window {
    Clock::time_point start;
    unsigned written = 0;
    std::uint64_t leftOut = 0;
  };
  unsigned perSecond_;
  std::size_t maxKeys_;
  std::unordered_map<std::string, Window> windows_;
};

}  // namespace collector
