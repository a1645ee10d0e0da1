#include "collector/heartbeat.h"

#include <fmt/format.h>

#include "mailer/transport.h"
#include "util/log.h"

namespace collector {

util::Status sendPing(const control::HeartbeatUrl& url, const control::HeartbeatRequest& request,
                      std::chrono::steady_clock::duration limit, const std::atomic<bool>* cancelled) {
  // One deadline for the whole ping: a service that answers a byte at a time still ends it.
  const mailer::Deadline by = std::chrono::steady_clock::now() + limit;
  TRY(std::unique_ptr<mailer::Transport> t, mailer::Transport::open(url.host, url.port, by, cancelled));
  if (url.https) TRY_STATUS(t->startTls(url.host, by, true));
  const bool v6 = url.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + url.host + "]" : url.host;
  const bool defaultPort = url.port == (url.https ? "443" : "80");
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}{}\r\nUser-Agent: trelvik\r\nConnection: close\r\n",
                                 request.method, request.target, host, defaultPort ? "" : ":" + url.port);
  if (request.method == "POST") {
    text += fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n", request.body.size());
  }
  text += "\r\n";
  text += request.body;
  TRY_STATUS(t->write(text, by));
  TRY(std::string status, t->readLine(by));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  // "HTTP/1.1 200 OK": the code is the second field.
  const std::size_t space = status.find(' ');
  if (!status.starts_with("HTTP/") || space == std::string::npos || status.size() < space + 4) {
    return util::Fail("not an HTTP reply: " + status.substr(0, 80));
  }
  if (status[space + 1] != '2') return util::Fail("answered " + status.substr(space + 1, 80));
  return {};
}

Heartbeat::Heartbeat(control::HeartbeatUrl url, std::chrono::seconds interval, Health health)
    : url_(std::move(url)), interval_(interval), health_(std::move(health)) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::start() {
  thread_ = std::thread([this] { run(); });
}

void Heartbeat::stop() {
  {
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
