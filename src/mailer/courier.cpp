// The delivery engine.
//
// Postfix's queue manager is the model: one place decides (here, the rules of
// mailer/schedule.h, asked under the courier's lock), each destination keeps its own state and
// backoff, and the delivery agents (one sender thread per server entry) only deliver what they
// are handed. Entries never wait for each other: a relay that drips its greeting a byte a
// second costs its own entry at most a reply limit, and the others go on.
//
// State. The alerts live in memory, in event order, with each entry's state; the outbox file
// is their durable copy. Every change is written through at once; a write that fails leaves
// the alert marked `dirty` (or not `stored`), and the keeper thread writes it back once the
// file can take it again. So a full disk, a read-only folder or an outbox deleted under the
// collector costs durability for a while, never an alert and never a second copy. The keeper
// also notices, within a minute or at the next write, that the file at the outbox's path is
// no longer the one it opened, and starts a new one with everything still pending.
//
// Sessions. A sender asks for its entry's next alert, opens one SMTP session, and carries
// everything that is due over it (RSET after a refused envelope, up to kMessagesPerSession
// messages), committing each delivery right after its 250 and syncing the file once before
// QUIT. A failure that may pass ends the session and backs the entry off; a permanent refusal
// gives that alert up for this entry and the session goes on.
//
// Locking. One mutex, mu_, guards the alerts, the entries and the outbox. It is never held
// across SMTP: a sender takes what it needs (the message bytes) and lets go before it talks
// to a relay. Posting an alert holds it for one committed insert.
#include "mailer/courier.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>

#include "util/file_id.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/sys.h"
#include "util/time.h"

namespace mailer {

namespace {

using Clock = std::chrono::steady_clock;

// Messages carried by one session before it is closed and a new one opened, as Postfix bounds
// connection reuse: long enough to drain a backlog quickly, short enough that a relay's
// per-session limits never meet it.
constexpr int kMessagesPerSession = 100;
// How often the keeper looks at the outbox file and at alerts that waited too long.
constexpr std::chrono::seconds kKeeperPeriod{60};
// After the outbox could not give a message: the entry waits this long before it asks again.
constexpr std::chrono::seconds kStoreRetry{5};

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string secondsText(std::int64_t seconds) { return fmt::format("{}s", seconds); }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ',';
    out += p;
  }
  return out;
}

std::string waitingServers(const QueuedAlert& a) {
  std::vector<std::string> servers;
  for (const Delivery& d : a.deliveries) {
    if (d.waiting()) servers.push_back(d.server);
  }
  return joined(servers);
}

std::vector<Delivery> freshDeliveries(const std::vector<std::string>& servers) {
  std::vector<Delivery> out;
  for (const std::string& s : servers) {
    Delivery d;
    d.server = s;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

Courier::Courier(const Mailer& mailer, std::string stateDir, std::string file, RetryPolicy policy, OtherTables others)
    : mailer_(mailer), policy_(policy), store_(std::move(stateDir), std::move(file), std::move(others)) {
  entries_.resize(mailer_.mailServers().size());
  lastErrors_.resize(entries_.size());
}

std::unique_ptr<Courier> Courier::New(const Mailer& mailer, const std::string& stateDir, const std::string& file,
                                      RetryPolicy policy, OtherTables others) {
  std::unique_ptr<Courier> c(new Courier(mailer, stateDir, file, policy, std::move(others)));
  std::lock_guard lock(c->mu_);
  c->openOutbox(true);
  if (c->store_.outbox() != nullptr) c->store_.keepReserve();
  // Without a file, alerts are numbered far above anything a file holds, so that the rows of
  // a file opened later still come first, in the order they came.
  if (c->store_.outbox() == nullptr) c->nextId_ = wallMs();
  return c;
}

Courier::~Courier() {
  Stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Courier::PostServiceEvent(const moduledb::ServiceEvent& e) { post(Alert::Kind::Service, mailer_.serviceAlert(e)); }
void Courier::PostDiskEvent(const moduledb::DiskEvent& e) { post(Alert::Kind::Disk, mailer_.diskAlert(e)); }
void Courier::PostAgentSilent(std::uint64_t since) { post(Alert::Kind::AgentSilent, mailer_.agentSilentAlert(since)); }
void Courier::PostAgentResumed(std::uint64_t since) {
  post(Alert::Kind::AgentResumed, mailer_.agentResumedAlert(since));
}
void Courier::PostAlert(const Alert& alert) { post(alert.kind, alert); }

void Courier::Start() {
  std::lock_guard lock(mu_);
  if (!threads_.empty() || stop_) return;
  running_ = static_cast<int>(entries_.size()) + 1;
  for (std::size_t e = 0; e < entries_.size(); ++e) threads_.emplace_back([this, e] { serve(e); });
  threads_.emplace_back([this] { keep(); });
}

void Courier::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cancelled_ = true;
  senders_.notify_all();
  keeper_.notify_all();
}

bool Courier::Join(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mu_);
    if (!ended_.wait_until(lock, deadline, [this] { return running_ == 0; })) return false;
  }
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  finish();
  return true;
}

std::optional<std::size_t> Courier::Waiting() {
  std::lock_guard lock(mu_);
  return alerts_.size();
}

std::vector<EntrySnapshot> Courier::Entries() {
  const auto now = Clock::now();
  const auto wallNow = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  std::vector<EntrySnapshot> out;
  out.reserve(entries_.size());
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    const EntryState& st = entries_[e];
    EntrySnapshot snap;
    snap.server = mailer_.mailServers()[e];
    snap.failures = st.failures;
    snap.lastError = lastErrors_[e];
    if (st.backingOff(now)) {
      // The steady clock's deadline on the wall clock, rounded up: "until" is never early.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*st.backoffUntil - now);
      snap.backoffUntil = static_cast<std::uint64_t>(
          std::chrono::ceil<std::chrono::seconds>((wallNow + left).time_since_epoch()).count());
    }
    snap.sent = st.sent;
    snap.failed = st.failed;
    for (const QueuedAlert& a : alerts_) {
      if (e < a.deliveries.size() && a.deliveries[e].waiting()) {
        if (snap.waiting++ == 0)
          snap.oldestWaiting = static_cast<std::uint64_t>(std::max<std::int64_t>(a.queuedMs, 0) / 1000);
      }
    }
    out.push_back(std::move(snap));
  }
  return out;
}

std::size_t Courier::Flush() {
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    for (EntryState& st : entries_) st.backoffUntil.reset();
    waiting = alerts_.size();
    util::log::Info("Flushed the alert mail queue", {{"waiting", waiting}});
  }
  senders_.notify_all();
  return waiting;
}

std::uint64_t Courier::wakes() {
  std::lock_guard lock(mu_);
  return wakes_;
}

// ---- Posting (report workers, the agent watch) ----

void Courier::post(Alert::Kind kind, util::Result<Alert> alert) {
  if (!alert) {
    util::log::Error(failureMessage(kind), {{"error", alert.error()}});
    return;
  }
  alert->kind = kind;
  (void)Commit({*alert}, nullptr);
}

util::Status Courier::Commit(const std::vector<Alert>& alerts, const StoreWork& alongside, bool durable) {
  std::vector<QueuedAlert> queued;
  std::vector<std::string> messages;
  queued.reserve(alerts.size());
  messages.reserve(alerts.size());
  for (const Alert& alert : alerts) {
    QueuedAlert q;
    q.kind = alert.kind;
    q.queuedMs = wallMs();
    q.subject = alert.subject;
    q.deliveries = freshDeliveries(mailer_.mailServers());
    // The message is made once, here: every attempt through every entry sends these bytes.
    messages.push_back(mailer_.compose(alert, q.queuedMs / 1000));
    queued.push_back(std::move(q));
  }
  util::Status written;
  {
    std::lock_guard lock(mu_);
    for (QueuedAlert& q : queued) q.id = nextId_++;
    checkFile();
    // A file that failed before is brought up to date by the keeper, off the request path.
    if (behind_) keeper_.notify_all();
    Outbox* outbox = store_.outbox();
    if (outbox == nullptr) {
      written = std::unexpected(util::Error{"no outbox: " + noOutboxReason_});
    } else {
      written = outbox->batch(
          [&]() -> util::Status {
            if (alongside) TRY_STATUS(alongside(outbox->database(), store_.epoch()));
            for (std::size_t i = 0; i < queued.size(); ++i) TRY_STATUS(outbox->insert(queued[i], messages[i]));
            return {};
          },
          durable);
    }
    for (std::size_t i = 0; i < queued.size(); ++i) {
      QueuedAlert& q = queued[i];
      if (written) {
        q.stored = true;
      } else {
        // Kept in memory, delivered and retried all the same; the keeper writes it into the
        // outbox once it can.
        util::log::Error("Failed to queue an alert mail",
                         {{"subject", q.subject}, {"held", "memory"}, {"error", written.error()}});
        q.message = std::move(messages[i]);
        behind_ = true;
        storeFailing_ = outbox != nullptr;  // its recovery is logged
        keeper_.notify_all();
      }
      alerts_.push_back(std::move(q));
    }
    if (!queued.empty()) dropOverCapacity();
  }
  if (!queued.empty()) senders_.notify_all();
  return written;
}

util::Status Courier::ReadStore(const StoreWork& read) {
  std::lock_guard lock(mu_);
  checkFile();
  if (store_.outbox() == nullptr) return std::unexpected(util::Error{"no outbox: " + noOutboxReason_});
  return read(store_.outbox()->database(), store_.epoch());
}

// ---- Senders: one thread per server entry ----

void Courier::serve(std::size_t entry) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::optional<Job> job;
    // One reading of the clock for the question and for the wait: read twice, a backoff could
    // end between them, and the sender would wait for a wake that never comes, its backoff
    // over and its mail waiting.
    const auto now = Clock::now();
    // What can throw here is the process running short of memory; the thread must outlive it
    // with mail queued, so it waits a while and asks again.
    try {
      job = take(entry, now);
      if (job) {
        lock.unlock();
        session(entry, std::move(*job));
        lock.lock();
        continue;
      }
    } catch (const std::exception& e) {
      if (!lock.owns_lock()) lock.lock();
      util::log::Error("Failed to send alert mail", {{"server", mailer_.mailServers()[entry]}, {"error", e.what()}});
      // Whatever it was sending is no longer in flight: left marked, a disk alert would be
      // offered to no entry again and an alert never given up.
      for (QueuedAlert& a : alerts_) {
        if (entry < a.deliveries.size()) a.deliveries[entry].sending = false;
      }
      senders_.notify_all();
      senders_.wait_for(lock, kStoreRetry);
      continue;
    }
    if (const auto wake = wakeFor(entry, alerts_, entries_, now)) {
      senders_.wait_until(lock, *wake);
    } else {
      senders_.wait(lock);
    }
    ++wakes_;
  }
  if (--running_ == 0) ended_.notify_all();
}

// The entry's next alert and its message, under mu_. The delivery is marked as in flight, so
// that no other entry is offered a disk alert meanwhile and no alert is given up under its
// attempt.
std::optional<Courier::Job> Courier::take(std::size_t entry, Deadline now) {
  for (;;) {
    passDone(entry, alerts_, entries_[entry]);
    const auto index = nextFor(entry, alerts_, entries_, now);
    if (!index) return std::nullopt;
    QueuedAlert& a = alerts_[*index];
    Job job{a.id, a.subject, {}};
    if (a.message) {
      job.message = *a.message;
    } else {
      auto read = store_.outbox() != nullptr ? store_.outbox()->message(a.id)
                                             : util::Result<std::optional<std::string>>(util::Fail("no outbox"));
      if (!read) {
        // The file failing (locked, unreadable for now): the entry tries again shortly, and
        // one line tells of the whole run of failures.
        if (!readFailing_)
          util::log::Error("Failed to read the outbox", {{"subject", a.subject}, {"error", read.error()}});
        readFailing_ = true;
        entries_[entry].backoffUntil = now + kStoreRetry;
        return std::nullopt;
      }
      readFailing_ = false;
      if (!*read) {
        // No message on file for it, now or ever: nothing could be sent. It goes at once,
        // rather than holding its entry until it expires.
        const std::string why = fmt::format("the outbox has no message for alert {}", a.id);
        for (Delivery& d : a.deliveries) {
          if (d.waiting()) giveUp(a, d, why);
        }
        persist(a);
        continue;
      }
      job.message = std::move(**read);
    }
    a.deliveries[entry].sending = true;
    return job;
  }
}

void Courier::session(std::size_t entry, Job job) {
  const std::string& server = mailer_.mailServers()[entry];
  mailer_.noteAttempt(job.subject);
  Attempt failed;
  const std::unique_ptr<Session> s = mailer_.openSession(server, &cancelled_, failed);
  if (!s) {
    std::lock_guard lock(mu_);
    settle(entry, job.id, failed);
    return;
  }
  if (s->tls() != TlsState::Plain) {
    std::lock_guard lock(mu_);
    // Once per entry and run: which of the two the TLS policy gives this entry.
    if (!entries_[entry].tlsNoted) {
      entries_[entry].tlsNoted = true;
      util::log::Info(s->tls() == TlsState::Verified ? "Mail server certificate verified"
                                                     : "Mail server certificate not verified on loopback",
                      {{"server", server}, {"mail_tls", tlsPolicyName(mailer_.tls())}});
    }
  }
  int sent = 0;
  for (;;) {
    const Attempt result = mailer_.deliver(*s, job.message);
    std::lock_guard lock(mu_);
    const bool goOn = settle(entry, job.id, result) && s->usable() && !stop_ && ++sent < kMessagesPerSession;
    std::optional<Job> next = goOn ? take(entry, Clock::now()) : std::nullopt;
    if (!next) {
      // The session's deliveries onto the disk, before QUIT.
      if (store_.outbox() != nullptr) (void)store_.outbox()->sync();
      break;
    }
    job = std::move(*next);
    mailer_.noteAttempt(job.subject);
  }
  if (s->usable() && !cancelled_) (void)s->quit();
}

// Records what one attempt came to; true when the entry may go on with its next alert.
bool Courier::settle(std::size_t entry, std::int64_t id, const Attempt& sent) {
  checkFile();
  QueuedAlert* a = find(id);
  if (a != nullptr) a->deliveries[entry].sending = false;
  // Cut off by a stop: not an attempt the relay saw through; the alert waits for the next start.
  if (cancelled_ && !sent.accepted) {
    senders_.notify_all();
    return false;
  }
  EntryState& st = entries_[entry];
  const bool transient = !sent.status && !sent.accepted && !sent.permanent;
  if (sent.accepted) {
    ++st.sent;
  } else if (!sent.status) {
    ++st.failed;
  }
  if (sent.accepted) {
    st.failures = 0;
    st.backoffUntil.reset();
    lastErrors_[entry].clear();
  } else if (transient && !policy_.off()) {
    ++st.failures;
    st.backoffUntil = Clock::now() + retryDelay(policy_, st.failures);
  }
  if (!sent.status && !sent.accepted) lastErrors_[entry] = sent.status.error().text;
  if (a == nullptr) return !transient;  // given up meanwhile (the outbox was full)

  Delivery& d = a->deliveries[entry];
  ++d.attempts;
  if (!sent.status) {
    if (d.attempts == 1) d.firstError = sent.status.error().text;
    d.lastError = sent.status.error().text;
  }
  if (sent.accepted) {
    d.state = Delivery::State::Delivered;
    if (a->kind == Alert::Kind::Disk) {
      for (Delivery& other : a->deliveries) {
        if (other.waiting()) other.state = Delivery::State::NotNeeded;
      }
    }
    if (d.attempts > 1) {
      util::log::Info("Delivered a deferred alert mail", {{"subject", a->subject},
                                                          {"server", d.server},
                                                          {"attempts", d.attempts},
                                                          {"delay", secondsText((wallMs() - a->queuedMs) / 1000)}});
    }
  } else if (sent.permanent) {
    d.state = Delivery::State::Refused;
    if (!policy_.off()) giveUp(*a, d, *d.lastError);
  } else if (policy_.off()) {
    d.state = Delivery::State::Refused;
  } else {
    util::log::Warn("Alert mail deferred", {{"subject", a->subject},
                                            {"server", d.server},
                                            {"attempt", d.attempts},
                                            {"retry_in", secondsText(retryDelay(policy_, st.failures).count())},
                                            {"error", d.lastError.value_or("")}});
  }
  reportFirstPass(*a);
  persist(*a);
  // A disk alert an entry could not take may be the next entry's now.
  senders_.notify_all();
  return !transient;
}

// ---- The keeper ----

void Courier::keep() {
  std::unique_lock lock(mu_);
  // What start-up could not write (its posts came before this thread) is tried at once.
  bool first = true;
  while (!stop_) {
    if (!first || !behind_) keeper_.wait_for(lock, kKeeperPeriod);
    first = false;
    if (stop_) break;
    // Memory short: the keeper tries again next time round.
    try {
      checkFile();
      if (store_.outbox() == nullptr && !outboxUnreadable_) openOutbox(false);
      if (behind_) writeBack();
      expireOld();
    } catch (const std::exception& e) {
      util::log::Error("Failed to update the outbox", {{"error", e.what()}});
    }
  }
  if (--running_ == 0) ended_.notify_all();
}

// ---- Outbox upkeep, under mu_ ----

void Courier::openOutbox(bool atStart) {
  if (auto opened = store_.open(); !opened) {
    noOutboxReason_ = opened.error().text;
    if (atStart) util::log::Error("Failed to open the outbox", {{"path", store_.path()}, {"error", opened.error()}});
    return;
  }
  if (!atStart) {
    util::log::Info("The outbox is written again", {{"path", store_.path()}, {"waiting", alerts_.size()}});
    for (QueuedAlert& a : alerts_) a.stored = false;
    behind_ = true;
  }
  loadQueued();
}

// What an earlier run left queued, routed to the server entries in force now: entries it
// knew keep their state, entries no longer listed give way to the current ones.
void Courier::loadQueued() {
  auto rows = store_.outbox()->load();
  if (!rows) {
    util::log::Error("Failed to read the outbox", {{"path", store_.path()}, {"error", rows.error()}});
    noOutboxReason_ = rows.error().text;
    // Its rows stay where they are for the next start; this run keeps its alerts in memory.
    store_.close();
    outboxUnreadable_ = true;
    return;
  }
  int rerouted = 0;
  for (StoredAlert& row : *rows) {
    QueuedAlert& a = row.alert;
    nextId_ = std::max(nextId_, a.id + 1);
    if (find(a.id) != nullptr) continue;  // memory knows better
    if (row.legacyBody) {
      // Queued by a collector that kept subject and body: the message is made now, dated
      // when the alert was queued.
      const std::string message = mailer_.compose(Alert{a.kind, a.subject, *row.legacyBody}, a.queuedMs / 1000);
      if (!store_.outbox()->setMessage(a.id, message)) a.message = message;
    }
    if (followServers(a, mailer_.mailServers())) {
      ++rerouted;
      a.dirty = true;
    }
    alerts_.push_back(std::move(a));
  }
  std::sort(alerts_.begin(), alerts_.end(), [](const QueuedAlert& x, const QueuedAlert& y) { return x.id < y.id; });
  // Rows from a file opened late come before alerts in memory, and may wait for any entry.
  for (EntryState& e : entries_) e.waitingFrom = 0;
  if (rerouted > 0) {
    util::log::Info("Queued alert mails follow the current mail servers",
                    {{"alerts", rerouted}, {"servers", joined(mailer_.mailServers())}});
  }
  for (std::size_t i = alerts_.size(); i-- > 0;) {
    QueuedAlert& a = alerts_[i];
    // Done, or routed anew: written back (an alert that no listed entry still waits for leaves).
    if (a.stored && (a.dirty || !a.waiting())) persist(a);
  }
}

// Writes an alert's state through to the outbox, or takes it out once nothing waits; a
// failure leaves it for the keeper. The caller has looked at the file first (checkFile()):
// a new file loads rows into alerts_, which must not happen under a reference into it.
void Courier::persist(QueuedAlert& a) {
  a.dirty = true;
  const bool done = !a.waiting();
  if (store_.outbox() != nullptr && a.stored) {
    const util::Status written = done ? store_.outbox()->remove(a.id) : store_.outbox()->save(a);
    if (written) {
      a.dirty = false;
    } else {
      lastStoreError_ = written.error().text;
      noteStoreFailure("Failed to update the outbox", a.subject, written.error());
      if (done) removeLater_.push_back(a.id);
    }
  } else if (a.stored || !done) {
    behind_ = true;
  }
  if (done) {
    std::size_t index = 0;
    if (find(a.id, &index) != nullptr) forget(index);
  }
}

void Courier::forget(std::size_t index) { alerts_.erase(alerts_.begin() + static_cast<std::ptrdiff_t>(index)); }

void Courier::noteStoreFailure(const char* message, const std::string& subject, const util::Error& error) {
  behind_ = true;
  keeper_.notify_all();
  // One line per run of failures: a full disk must not fill the log as well.
  if (storeFailing_) return;
  storeFailing_ = true;
  util::log::Error(message, {{"subject", subject}, {"held", "memory"}, {"error", error}});
}

// Brings the outbox up to memory: alerts it lacks, states it is behind on, alerts it still
// holds that are done; all in one transaction, so that memory's marks change only once the
// file has taken everything.
void Courier::writeBack() {
  Outbox* outbox = store_.outbox();
  if (outbox == nullptr) return;
  const util::Status written = outbox->batch([outbox, this]() -> util::Status {
    for (const QueuedAlert& a : alerts_) {
      if (!a.stored) {
        if (!a.message) continue;  // cannot happen: an alert is held in memory until stored
        TRY_STATUS(outbox->insert(a, *a.message));
      } else if (a.dirty) {
        TRY_STATUS(outbox->save(a));
      }
    }
    for (const std::int64_t id : removeLater_) TRY_STATUS(outbox->remove(id));
    return {};
  });
  if (!written) {
    behind_ = true;
    lastStoreError_ = written.error().text;
    return;
  }
  for (QueuedAlert& a : alerts_) {
    if (!a.stored && a.message) {
      a.stored = true;
      a.message.reset();
    }
    a.dirty = false;
  }
  removeLater_.clear();
  behind_ = false;
  (void)outbox->sync();
  if (storeFailing_) {
    util::log::Info("The outbox is written again", {{"path", store_.path()}, {"waiting", alerts_.size()}});
  }
  storeFailing_ = false;
}

// At a stop, once the threads have ended: the last chance for what memory holds and the file
// lacks. A full disk is the usual cause, so the reserve makes way for a second try. What
// still fails is said in one line: alerts held only in memory are lost, and alerts whose
// delivery the file does not know may be sent again after the next start.
void Courier::finish() {
  std::lock_guard lock(mu_);
  if (!behind_) return;
  checkFile();
  if (store_.outbox() == nullptr && !outboxUnreadable_) openOutbox(false);
  writeBack();
  if (behind_ && store_.outbox() != nullptr && store_.giveUpReserve()) writeBack();
  if (!behind_) return;
  std::size_t lost = 0, behind = 0;
  for (const QueuedAlert& a : alerts_) {
    if (!a.stored) {
      ++lost;
    } else if (a.dirty) {
      ++behind;
    }
  }
  behind += removeLater_.size();
  util::log::Error("Alert mails lost at stop",
                   {{"lost", lost},
                    {"resent_after_start", behind},
                    {"error", store_.outbox() != nullptr ? lastStoreError_ : "no outbox: " + noOutboxReason_}});
}

// The file at the outbox's path must be the one this run opened. If it was deleted or
// replaced, everything still pending is read from the open file and written into a new one.
void Courier::checkFile() {
  const StateFile::Lost lost = store_.lost();
  if (lost == StateFile::Lost::No) return;
  util::log::Error(lost == StateFile::Lost::Replaced ? "The outbox file was replaced; starting a new one"
                                                     : "The outbox file is gone; starting a new one",
                   {{"path", store_.path()}, {"waiting", alerts_.size()}});
  for (QueuedAlert& a : alerts_) {
    if (a.stored && !a.message) {
      auto read = store_.outbox()->message(a.id);
      if (read && *read) a.message = std::move(**read);
    }
    a.stored = false;
  }
  removeLater_.clear();
  store_.letGo(lost);
  openOutbox(false);
  if (store_.outbox() == nullptr) {
    behind_ = true;
    return;
  }
  writeBack();
}

// Past capacity the oldest alerts go: each is logged once, and the outbox drops them in one statement.
void Courier::dropOverCapacity() {
  if (alerts_.size() <= policy_.capacity) return;
  const std::size_t n = alerts_.size() - policy_.capacity;
  std::int64_t last = 0;
  std::vector<std::int64_t> dropped;
  for (std::size_t i = 0; i < n; ++i) {
    QueuedAlert& a = alerts_[i];
    int attempts = 0;
    for (const Delivery& d : a.deliveries) attempts = std::max(attempts, d.attempts);
    util::log::Error("Gave up on an alert mail", {{"subject", a.subject},
                                                  {"server", waitingServers(a)},
                                                  {"attempts", attempts},
                                                  {"error", "the outbox is full"}});
    last = a.id;
    if (a.stored) dropped.push_back(a.id);
  }
  alerts_.erase(alerts_.begin(), alerts_.begin() + static_cast<std::ptrdiff_t>(n));
  if (store_.outbox() != nullptr && !dropped.empty()) {
    if (auto removed = store_.outbox()->removeUpTo(last); !removed) {
      noteStoreFailure("Failed to update the outbox", "", removed.error());
      // Each of them, by its id: a row left behind would be delivered after the next start.
      removeLater_.insert(removeLater_.end(), dropped.begin(), dropped.end());
    }
  }
}

void Courier::expireOld() {
  const std::int64_t now = wallMs();
  for (std::size_t i = alerts_.size(); i-- > 0;) {
    QueuedAlert& a = alerts_[i];
    if (!expired(a, policy_, now)) continue;
    for (Delivery& d : a.deliveries) {
      if (d.waiting()) giveUp(a, d, d.lastError.value_or("not delivered in time"));
    }
    persist(a);
  }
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

QueuedAlert* Courier::find(std::int64_t id, std::size_t* index) {
  const auto it = std::lower_bound(alerts_.begin(), alerts_.end(), id,
                                   [](const QueuedAlert& a, std::int64_t v) { return a.id < v; });
  if (it == alerts_.end() || it->id != id) return nullptr;
  if (index != nullptr) *index = static_cast<std::size_t>(it - alerts_.begin());
  return &*it;
}

}  // namespace mailer
