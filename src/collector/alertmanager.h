// The fleet's Alertmanager: every open incident (and every service or device flapping) is posted
// as an alert to each member of the cluster (`alertmanager_urls`), as Alertmanager's client
// contract asks: POST /api/v2/alerts, every member gets every alert, resent while firing, and
// sent once more with its end when it is over. The mail is not touched by any of it.
//
// Each alert's labels: alertname (by condition), instance (the host name), service (the agent's
// name, or the device), severity, and muted and acked ("true" or "false"); its annotations:
// summary and description, the subject and body of the mail that opened it, in the panel's
// language. A firing alert's endsAt is 5 minutes on: a collector that dies or restarts without
// saying so lets Alertmanager resolve it by itself.
//
// AlertsJson()     — the body of one post: the firing alerts, then the ended ones (endsAt their
//                    end); times in RFC 3339, UTC.
// Alertmanagers    — a thread of its own: every kRoundEvery it looks at what fires, and posts to
//                    each member when that changed or kResendEvery has passed. A member that fails
//                    is tried again after a wait that doubles from 15 s up to a minute (kLongestWait); what
//                    ended meanwhile waits for it, at most kMaxEnded alerts (the oldest go first),
//                    so nothing grows without bound for a member that never comes back. A member
//                    failing is logged once when it begins (WARN) and once when it ends (INFO).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alerts/alerting.h"
#include "control/http_url.h"

namespace collector {

inline constexpr std::chrono::seconds kRoundEvery{10};
inline constexpr std::uint64_t kResendEvery = 60;
inline constexpr std::uint64_t kFiringFor = 300;
inline constexpr std::size_t kMaxEnded = 1000;
inline constexpr std::uint64_t kLongestWait = 60;

struct EndedAlert {
  alerts::FleetAlert alert;
  std::uint64_t endedAt = 0;
};

std::string AlertsJson(const std::vector<alerts::FleetAlert>& firing, const std::vector<EndedAlert>& ended,
                       const std::string& hostname, std::uint64_t now);

class Alertmanagers {
 public:
  using Firing = std::function<std::vector<alerts::FleetAlert>()>;

  Alertmanagers(std::vector<control::HttpUrl> members, std::string hostname, Firing firing);
  ~Alertmanagers();
  Alertmanagers(const Alertmanagers&) = delete;
  Alertmanagers& operator=(const Alertmanagers&) = delete;

  void start();
  void stop();

 private:
  struct Member {
    control::HttpUrl url;
    std::uint64_t lastSent = 0;  // when it last took a post
    std::uint64_t nextTry = 0;   // backing off until then
    unsigned failures = 0;
    std::vector<EndedAlert> ended{};  // ended since it last took a post
  };
  void run();
  void round(std::uint64_t now);

  std::vector<Member> members_;
  const std::string hostname_;
  const Firing firing_;
  std::vector<alerts::FleetAlert> last_;  // what fired at the last round
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace collector
