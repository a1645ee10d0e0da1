// The dead man's switch: while the collector is healthy it pings the heartbeat URL every
// interval; when it is not, it pings the URL's failure form with the reason. The service behind
// the URL (Healthchecks.io, Uptime Kuma) alerts when the pings stop: the host dead, the collector
// dead, the network gone; and when a ping says "fail".
//
// The pings run on a thread of their own, one at a time, each within kPingLimit (connection,
// TLS handshake with the certificate verified against the system's authorities, request and
// the reply's status line), so a slow or dead service never holds back a report or a mail.
//
// Heartbeat::start()  — the first ping at once, then one each interval; `health` says what is
//                       wrong (the reason sent) or nothing.
// Heartbeat::stop()   — ends the thread, cutting a ping in progress off within 50 ms.
// sendPing()          — one ping, as the thread makes it: the reply's status must be 2xx.
// A failing ping is logged once when the failures begin (WARN) and once when a ping works again
// (INFO); a change of health is logged once each way. The URL is never logged, only its host:
// it lets anyone ping in the host's name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "control/http_url.h"
#include "util/error.h"

namespace collector {

inline constexpr std::chrono::seconds kPingLimit{10};

util::Status sendPing(const control::HttpUrl& url, const control::HeartbeatRequest& request,
                      std::chrono::steady_clock::duration limit, const std::atomic<bool>* cancelled = nullptr);

class Heartbeat {
 public:
  using Health = std::function<std::optional<std::string>()>;  // the reason, or nothing while healthy

  Heartbeat(control::HttpUrl url, std::chrono::seconds interval, Health health);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  void start();
  void stop();

 private:
  void run();

  const control::HttpUrl url_;
  const std::chrono::seconds interval_;
  const Health health_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread thread_;
};

}  // namespace collector
