#include "mailer/courier.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/log.h"
#include "util/strings.h"
#include "util/sys.h"

namespace mailer {

namespace {

constexpr std::chrono::milliseconds kStoreRetry{5000};  // after the outbox could not be read

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string secondsText(std::int64_t seconds) { return fmt::format("{}s", seconds); }

bool waiting(const Delivery& d) { return d.state == Delivery::State::Waiting; }

bool anyWaiting(const QueuedAlert& a) { return std::any_of(a.deliveries.begin(), a.deliveries.end(), waiting); }

// The first pass is over once every entry has had its attempt; for a disk alert, also once one
// of them took it.
bool firstPassOver(const QueuedAlert& a) {
  const auto delivered = [](const Delivery& d) { return d.state == Delivery::State::Delivered; };
  if (a.kind == Alert::Kind::Disk && std::any_of(a.deliveries.begin(), a.deliveries.end(), delivered)) return true;
  return std::all_of(a.deliveries.begin(), a.deliveries.end(),
                     [](const Delivery& d) { return d.attempts > 0 || !waiting(d); });
}

}  // namespace

RetryPolicy RetryPolicyFromConfig(const moduledb::Config& config) {
  RetryPolicy policy;
  const auto it = config.find("mail_retry_seconds");
  if (it == config.end()) return policy;
  const auto seconds = util::ParseWholeNumber(it->second);
  // A wait of over a day between the first tries would be a typo, not a choice: no alert
  // lives long enough to see it.
  if (!seconds || *seconds > static_cast<std::uint64_t>(policy.giveUpAfter.count())) {
    util::log::Warn("Invalid mail_retry_seconds, using the default", {{"value", it->second}});
    return policy;
  }
  policy.first = std::chrono::seconds(*seconds);
  policy.longest = std::max(policy.longest, policy.first);
  return policy;
}

std::chrono::seconds retryDelay(const RetryPolicy& policy, int failedAttempts) {
  std::chrono::seconds delay = policy.first;
  for (int i = 1; i < failedAttempts && delay < policy.longest; ++i) delay *= 2;
  return std::min(delay, policy.longest);
}

std::unique_ptr<Courier> Courier::New(const Mailer& mailer, const std::string& stateDir, const std::string& file,
                                      RetryPolicy policy) {
  auto fallBack = [&](const util::Error& error) {
    util::log::Error("Failed to open the outbox", {{"path", file}, {"error", error}});
    return std::make_unique<Courier>(mailer, nullptr, error.text, policy);
  };
  if (auto made = util::sys::MakeDirectory(stateDir, 0700); !made) return fallBack(made.error());
  auto opened = Outbox::open(file);
  if (!opened) return fallBack(opened.error());
  if (opened->movedAsideTo) {
    util::log::Error("Moved a damaged outbox aside",
                     {{"path", file}, {"moved_to", *opened->movedAsideTo}, {"error", *opened->damage}});
  }
  return std::make_unique<Courier>(mailer, std::move(opened->outbox), std::string(), policy);
}

Courier::Courier(const Mailer& mailer, std::unique_ptr<Outbox> outbox, std::string noOutboxReason, RetryPolicy policy)
    : mailer_(mailer), outbox_(std::move(outbox)), noOutboxReason_(std::move(noOutboxReason)), policy_(policy) {}

Courier::~Courier() {
  Stop();
  if (sender_.joinable()) sender_.join();
}

void Courier::PostServiceEvent(const moduledb::ServiceEvent& e) { post(Alert::Kind::Service, mailer_.serviceAlert(e)); }
void Courier::PostDiskEvent(const moduledb::DiskEvent& e) { post(Alert::Kind::Disk, mailer_.diskAlert(e)); }
void Courier::PostAgentSilent(std::uint64_t since) { post(Alert::Kind::AgentSilent, mailer_.agentSilentAlert(since)); }
void Courier::PostAgentResumed(std::uint64_t since) {
  post(Alert::Kind::AgentResumed, mailer_.agentResumedAlert(since));
}

void Courier::post(Alert::Kind kind, util::Result<Alert> alert) {
  if (!alert) {
    util::log::Error(failureMessage(kind), {{"error", alert.error()}});
    return;
  }
  util::Error why{"no outbox: " + noOutboxReason_};
  if (outbox_) {
    auto added = outbox_->add(*alert, mailer_.mailServers(), nowMs());
    if (added) {
      if (auto dropped = outbox_->dropOldest(policy_.capacity); dropped) {
        for (QueuedAlert& old : *dropped) {
          for (Delivery& d : old.deliveries) {
            if (waiting(d)) giveUp(old, d, "the outbox is full");
          }
        }
      }
      {
        std::lock_guard lock(mu_);
        posted_ = true;
      }
      cv_.notify_all();
      return;
    }
    why = added.error();
  }
  util::log::Error("Failed to queue an alert mail", {{"subject", alert->subject}, {"error", why}});
  // The outbox can't take it: out it goes at once, as it would without one.
  if (auto sent = mailer_.sendNow(*alert); !sent) util::log::Error(failureMessage(kind), {{"error", sent.error()}});
}

void Courier::Start() {
  if (!outbox_ || sender_.joinable()) return;
  sender_ = std::thread([this] { run(); });
}

void Courier::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool Courier::Join(std::chrono::steady_clock::time_point deadline) {
  if (!sender_.joinable()) return true;
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [this] { return finished_; })) return false;
  }
  sender_.join();
  return true;
}

std::optional<std::size_t> Courier::Waiting() {
  if (!outbox_) return std::nullopt;
  auto n = outbox_->size();
  return n ? std::optional<std::size_t>(*n) : std::nullopt;
}

bool Courier::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

// The sender: a pass over the outbox, then sleep until the next retry is due or new mail
// comes. The mailer and the outbox report failures as values; what can still throw is the
// process running short of memory, and the thread must not end on it with mail queued.
void Courier::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      posted_ = false;
    }
    std::optional<std::int64_t> wake;
    try {
      wake = pass();
    } catch (const std::exception& e) {
      util::log::Error("Failed to read the outbox", {{"error", e.what()}});
      wake = nowMs() + kStoreRetry.count();
    }
    std::unique_lock lock(mu_);
    const auto ready = [this] { return stop_ || posted_; };
    if (!wake) {
      cv_.wait(lock, ready);
    } else {
      const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(*wake));
      cv_.wait_until(lock, at, ready);
    }
    if (stop_) break;
  }
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

// One look at every queued alert, oldest first. Returns when the next retry is due, if any.
std::optional<std::int64_t> Courier::pass() {
  auto alerts = outbox_->load();
  if (!alerts) {
    util::log::Error("Failed to read the outbox", {{"error", alerts.error()}});
    return nowMs() + kStoreRetry.count();
  }
  std::set<std::string> held;  // entries that an earlier alert is waiting on
  std::optional<std::int64_t> wake;
  for (QueuedAlert& a : *alerts) {
    if (stopping()) break;
    if (!work(a, nowMs(), held, wake)) continue;
    reportFirstPass(a);
    auto stored = anyWaiting(a) ? outbox_->save(a) : outbox_->remove(a.id);
    if (!stored) util::log::Error("Failed to update the outbox", {{"subject", a.subject}, {"error", stored.error()}});
  }
  return wake;
}

// Attempts what is due of one alert; true when anything about it changed.
bool Courier::work(QueuedAlert& a, std::int64_t now, std::set<std::string>& held, std::optional<std::int64_t>& wake) {
  const auto noteWake = [&wake](std::int64_t at) { wake = wake ? std::min(*wake, at) : at; };
  if (now - a.queuedMs >= std::chrono::milliseconds(policy_.giveUpAfter).count()) {
    for (Delivery& d : a.deliveries) {
      if (waiting(d)) giveUp(a, d, d.lastError.value_or("not delivered in time"));
    }
    return true;
  }
  // The body is read only when an attempt is due: most alerts in a long outbox just wait.
  std::optional<std::string> body;
  const auto bodyRead = [&]() -> bool {
    if (body) return true;
    auto read = outbox_->body(a.id);
    if (!read) {
      util::log::Error("Failed to read the outbox", {{"error", read.error()}});
      noteWake(now + kStoreRetry.count());
      return false;
    }
    body = std::move(*read);
    return true;
  };

  bool changed = false;
  if (a.kind != Alert::Kind::Disk) {
    for (Delivery& d : a.deliveries) {
      if (!waiting(d) || held.contains(d.server)) continue;
      if (d.nextMs > now) {
        held.insert(d.server);
        noteWake(d.nextMs);
        continue;
      }
      if (stopping() || !bodyRead()) break;
      attempt(a, d, *body);
      changed = true;
      if (waiting(d)) {
        const std::chrono::seconds delay = retryDelay(policy_, d.attempts);
        defer(a, d, nowMs() + std::chrono::milliseconds(delay).count(), delay);
        if (waiting(d)) {
          held.insert(d.server);
          noteWake(d.nextMs);
        }
      }
    }
    return changed;
  }

  // A disk alert: the entries are alternatives, tried in order, and wait together.
  std::vector<Delivery*> failed;
  for (Delivery& d : a.deliveries) {
    if (!waiting(d)) continue;
    if (d.nextMs > now) {
      for (Delivery& w : a.deliveries) {
        if (waiting(w)) held.insert(w.server);
      }
      noteWake(d.nextMs);
      return false;
    }
  }
  for (Delivery& d : a.deliveries) {
    if (!waiting(d) || held.contains(d.server)) continue;
    if (stopping() || !bodyRead()) break;
    attempt(a, d, *body);
    changed = true;
    if (d.state == Delivery::State::Delivered) {
      for (Delivery& other : a.deliveries) {
        if (waiting(other)) other.state = Delivery::State::NotNeeded;
      }
      return true;
    }
    if (waiting(d)) failed.push_back(&d);
  }
  if (failed.empty()) return changed;
  // Every entry tried this time failed in a way that may pass: the alert waits as a whole,
  // as long as its most-tried entry says.
  int most = 0;
  for (const Delivery* d : failed) most = std::max(most, d->attempts);
  const std::chrono::seconds delay = retryDelay(policy_, most);
  const std::int64_t at = nowMs() + std::chrono::milliseconds(delay).count();
  for (Delivery* d : failed) defer(a, *d, at, delay);
  for (Delivery& d : a.deliveries) {
    if (!waiting(d)) continue;
    d.nextMs = at;
    held.insert(d.server);
    noteWake(at);
  }
  return true;
}

// One attempt through one entry; leaves the entry delivered, refused for good, or waiting with
// its error noted (the caller decides when it is tried again).
void Courier::attempt(QueuedAlert& a, Delivery& d, const std::string& body) {
  const Attempt sent = mailer_.sendOnce(d.server, a.subject, body);
  ++d.attempts;
  if (!sent.status) {
    if (d.attempts == 1) d.firstError = sent.status.error().text;
    d.lastError = sent.status.error().text;
  }
  if (sent.accepted) {
    d.state = Delivery::State::Delivered;
    if (d.attempts > 1) {
      util::log::Info("Delivered a deferred alert mail", {{"subject", a.subject},
                                                          {"server", d.server},
                                                          {"attempts", d.attempts},
                                                          {"delay", secondsText((nowMs() - a.queuedMs) / 1000)}});
    }
    return;
  }
  if (sent.permanent) {
    d.state = Delivery::State::Refused;
    if (!policy_.off()) giveUp(a, d, *d.lastError);
  }
}

// A failure that may pass: wait until `at` for the retry, or end here when retries are off.
void Courier::defer(const QueuedAlert& a, Delivery& d, std::int64_t at, std::chrono::seconds delay) {
  if (policy_.off()) {
    d.state = Delivery::State::Refused;
    return;
  }
  d.nextMs = at;
  util::log::Warn("Alert mail deferred", {{"subject", a.subject},
                                          {"server", d.server},
                                          {"attempt", d.attempts},
                                          {"retry_in", secondsText(delay.count())},
                                          {"error", d.lastError.value_or("")}});
}

void Courier::giveUp(const QueuedAlert& a, Delivery& d, const std::string& error) {
  d.state = Delivery::State::Refused;
  util::log::Error("Gave up on an alert mail",
                   {{"subject", a.subject}, {"server", d.server}, {"attempts", d.attempts}, {"error", error}});
}

// The first pass's failures, logged once as they were when every attempt was made on the
// request path: the failed entries' errors in list order, joined by LF.
void Courier::reportFirstPass(QueuedAlert& a) {
  if (a.reported || !firstPassOver(a)) return;
  a.reported = true;
  std::vector<util::Error> errors;
  for (const Delivery& d : a.deliveries) {
    if (d.firstError) errors.push_back(util::Error{*d.firstError});
  }
  if (!errors.empty()) util::log::Error(failureMessage(a.kind), {{"error", util::JoinErrors(errors)}});
}

}  // namespace mailer
