/*
 * Keeps a cluster of Alertmanagers told of what fires, from one background thread. Each round
 * takes a fresh snapshot from the firing callback, compares it with the previous one to find what
 * ended, and then decides for each member whether a post is due. Members keep their own backlog of
 * ended alerts and their own retry time, so one that fails doesn't lose its ends when another
 * takes them. After start(), the snapshot and the members are used by that thread alone; stop()
 * reaches it through the flags and the condition variable.
 */
#include "collector/alertmanager.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "collector/http_client.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace collector {

namespace {

std::string rfc3339(std::uint64_t t) {
  std::tm utc{};
  const std::time_t seconds = static_cast<std::time_t>(t);
  gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", utc);
}

std::string serviceOf(const alerts::FleetAlert& a) {
  return a.key.kind == alerts::Kind::Agent ? std::string("agent") : a.key.name;
}

void appendAlert(std::string& out, const alerts::FleetAlert& a, const std::string& hostname, std::uint64_t endsAt) {
  // The opening bracket is already in the string, so a size above 1 means an alert came before
  // this one.
  if (out.size() > 1) out += ',';
  out +=
      fmt::format(R"({{"labels":{{"alertname":{},"instance":{},"service":{},"severity":{},"muted":"{}","acked":"{}"}},)"
                  R"("annotations":{{"summary":{},"description":{}}},"startsAt":"{}","endsAt":"{}"}})",
                  util::JsonString(a.alertname), util::JsonString(hostname), util::JsonString(serviceOf(a)),
                  util::JsonString(a.severity), a.muted ? "true" : "false", a.acked ? "true" : "false",
                  util::JsonString(a.subject), util::JsonString(a.body), rfc3339(a.since), rfc3339(endsAt));
}

// The same alert for Alertmanager: the same labels.
bool sameAlert(const alerts::FleetAlert& a, const alerts::FleetAlert& b) {
  // The start time, subject and body are left out, so new text alone doesn't end an alert. Muting
  // one does: the alert with muted "false" ends and one with "true" fires in its place.
  return a.key == b.key && a.alertname == b.alertname && a.muted == b.muted && a.acked == b.acked &&
         a.severity == b.severity;
}

}  // namespace

std::string AlertsJson(const std::vector<alerts::FleetAlert>& firing, const std::vector<EndedAlert>& ended,
                       const std::string& hostname, std::uint64_t now) {
  std::string out = "[";
  for (const alerts::FleetAlert& a : firing) appendAlert(out, a, hostname, now + kFiringFor);
  // If the clock was set back, the end could fall before the start; the later of the two is sent.
  for (const EndedAlert& e : ended) appendAlert(out, e.alert, hostname, std::max(e.endedAt, e.alert.since));
  out += ']';
  return out;
}

Alertmanagers::Alertmanagers(std::vector<control::HttpUrl> members, std::string hostname, Firing firing)
    : hostname_(std::move(hostname)), firing_(std::move(firing)) {
  for (control::HttpUrl& url : members) members_.push_back(Member{std::move(url)});
}

Alertmanagers::~Alertmanagers() { stop(); }

void Alertmanagers::start() {
  thread_ = std::thread([this] { run(); });
}

void Alertmanagers::stop() {
  {
    // Set under the lock, so that the thread can't miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cancelled_ = true;
  wake_.notify_all();
  // A second call, such as the destructor's after an explicit stop(), finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

void Alertmanagers::run() {
  for (;;) {
    round(util::NowSeconds());
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, kRoundEvery, [this] { return stop_; })) return;
  }
}

void Alertmanagers::round(std::uint64_t now) {
  const std::vector<alerts::FleetAlert> firing = firing_();
  // What fired at the last round and no longer does (or fires with other labels) has ended.
  std::vector<EndedAlert> ended;
  for (const alerts::FleetAlert& before : last_) {
    const bool still = std::any_of(firing.begin(), firing.end(), [&](const auto& a) { return sameAlert(a, before); });
    if (!still) ended.push_back(EndedAlert{before, now});
  }
  // Order counts too: the same alerts in another order are posted again at once.
  const bool changed = !ended.empty() || firing.size() != last_.size() ||
                       !std::equal(firing.begin(), firing.end(), last_.begin(), last_.end(), sameAlert);
  last_ = firing;
  for (Member& m : members_) {
    m.ended.insert(m.ended.end(), ended.begin(), ended.end());
    if (m.ended.size() > kMaxEnded) m.ended.erase(m.ended.begin(), m.ended.end() - kMaxEnded);
    if (now < m.nextTry) continue;
    if (!changed && m.failures == 0 && now < m.lastSent + kResendEvery) continue;
    // A member that failed is still tried with an empty list, since only a post it takes resets
    // its failures.
    if (firing.empty() && m.ended.empty() && m.failures == 0) continue;
    std::string target = m.url.path;
    if (target.ends_with('/')) target.pop_back();
    target += "/api/v2/alerts";
    const util::Status sent =
        sendHttp(m.url, "POST", target, "application/json", AlertsJson(firing, m.ended, hostname_, now),
                 std::chrono::seconds(10), &cancelled_);
    // A post cut short by stop() is not counted or logged as the member's failure.
    if (cancelled_) return;
    if (sent) {
      if (m.failures != 0) util::log::Info("Alertmanager takes alerts again", {{"host", m.url.host}});
      m.failures = 0;
      m.nextTry = 0;
      m.lastSent = now;
      m.ended.clear();
      continue;
    }
    if (m.failures == 0) {
      util::log::Warn("Failed to post alerts to Alertmanager", {{"host", m.url.host}, {"error", sent.error()}});
    }
    ++m.failures;
    // Waits run 15, 30, then 60 seconds; the shift is capped at 6 so that a long run of failures
    // can't overflow it.
    const std::uint64_t wait = std::min<std::uint64_t>(15ULL << std::min(m.failures - 1, 6U), kLongestWait);
    m.nextTry = now + wait;
  }
}

}  // namespace collector
