// The Basic-credential check in front of every route.
//
// authMiddleware::serveHTTP() — passes the request on with valid credentials, else 401; a
//                               refusal goes to the RefusalLog, when there is one. The
//                               credentials are fixed when it is made: a value that is
//                               exactly what the agent sends for them ("Basic" and their
//                               standard encoding) passes without being decoded.
// credentialsMatch()          — the credential test for one Authorization value.
// RefusalLog                  — the WARN line for each refused request, with the client's
//                               address and the user name given (never the password), at
//                               most 3 a second per client address (16 told apart, the rest
//                               counted together, as for handshake errors). refused() is safe
//                               from any thread; summarise() writes one line per address with
//                               lines left out and tells whether any address is still tracked.
//                               onLeftOut() is called (once, until summarise() finds nothing
//                               more) when a line was left out, so that the caller can run
//                               summarise() a second later.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "collector/http_types.h"
#include "collector/rate_limit.h"

namespace collector {

bool credentialsMatch(std::string_view authorization, std::string_view user, std::string_view pass);

class RefusalLog {
 public:
  using Clock = LineBudget::Clock;

  void refused(const Request& req, std::string_view user, std::string_view pass, Clock::time_point now);
  bool summarise();
  void onLeftOut(std::function<void()> arm);
  std::uint64_t total() const { return total_.load(std::memory_order_relaxed); }  // refused since the start

 private:
  std::atomic<std::uint64_t> total_{0};
  std::mutex mu_;
  LineBudget budget_{3, 16};
  std::function<void()> arm_;
  bool armed_ = false;
};

struct authMiddleware {
  authMiddleware(Handler handler, std::string user, std::string pass, RefusalLog* refusals = nullptr);

  const Handler handler;
  const std::string user;
  const std::string pass;
  RefusalLog* const refusals;  // not owned; none: refusals are not logged

  Response serveHTTP(Request& req) const;

 private:
  const std::string expected_;  // "Basic " and the standard encoding of "user:pass"; or empty
};

}  // namespace collector
