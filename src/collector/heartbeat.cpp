/*
 * Repeats one cycle on its own thread: ask for the health, ping with the result, sleep until the
 * next ping is due. stop() ends it through two flags, since cancelled_ reaches into a ping in
 * progress while stop_ ends the sleep. Logging follows changes of state, remembered in two locals
 * of the loop.
 */
#include "collector/heartbeat.h"

#include "collector/http_client.h"
#include "util/log.h"

namespace collector {

util::Status sendPing(const control::HttpUrl& url, const control::HeartbeatRequest& request,
                      std::chrono::steady_clock::duration limit, const std::atomic<bool>* cancelled) {
  return sendHttp(url, request.method, request.target, "text/plain; charset=utf-8", request.body, limit, cancelled);
}

Heartbeat::Heartbeat(control::HttpUrl url, std::chrono::seconds interval, Health health)
    : url_(std::move(url)), interval_(interval), health_(std::move(health)) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::start() {
  thread_ = std::thread([this] { run(); });
}

void Heartbeat::stop() {
  {
    // Set under the mutex that the waiter holds while it tests stop_; otherwise the notification
    // could fall between that test and the sleep and be lost.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cancelled_ = true;
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::run() {
  bool pingFailing = false;
  std::optional<std::string> lastReason;
  for (;;) {
    // Taken before the health check and the ping, so their time counts towards the interval: with
    // 60 s and a 4 s ping, the wait is about 56 s.
    const auto next = std::chrono::steady_clock::now() + interval_;
    const std::optional<std::string> reason = health_();
    if (reason != lastReason) {
      if (reason) {
        util::log::Warn("Heartbeat tells a failure", {{"reason", *reason}});
      } else if (lastReason) {
        util::log::Info("Heartbeat tells the collector is healthy again", {});
      }
      lastReason = reason;
    }
    const util::Status sent = sendPing(url_, control::heartbeatRequest(url_, reason), kPingLimit, &cancelled_);
    if (cancelled_) return;
    if (!sent && !pingFailing) {
      util::log::Warn("Heartbeat ping failed", {{"host", url_.host}, {"error", sent.error()}});
    } else if (sent && pingFailing) {
      util::log::Info("Heartbeat ping works again", {{"host", url_.host}});
    }
    pingFailing = !sent;
    std::unique_lock lock(mu_);
    if (wake_.wait_until(lock, next, [this] { return stop_; })) return;
  }
}

}  // namespace collector
