// The courier takes alerts from report handling and the agent watch, puts them into the outbox
// and delivers them from there on a thread of its own, trying again after a failure that may
// pass. The request path only writes the outbox; no SMTP runs on it or on the event loop.
//
// RetryPolicy             — when to try again: the first wait, the longest, how long an alert
//                           may stay undelivered, and how many alerts the outbox may hold.
// RetryPolicyFromConfig() — reads mail_retry_seconds; a value that is not a whole number of
//                           seconds is logged at WARN and the default holds.
// retryDelay()            — the wait after the given number of failed attempts.
// Courier::New()          — makes the state folder (0700) when missing and opens the outbox
//                           file in it; without an outbox every alert goes out at once on the
//                           caller's thread, as each is logged at ERROR.
// Courier::PostServiceEvent(), PostDiskEvent(), PostAgentSilent(), PostAgentResumed() — render
//                           an alert and queue it; its first attempt follows at once.
// Courier::Start()        — starts the sender thread.
// Courier::Stop()         — asks the sender to end after the attempt in progress; returns at once.
// Courier::Join()         — waits until the sender has ended or the deadline passed; false then.
// Courier::Waiting()      — how many alerts the outbox holds, if it can tell.
// The destructor stops the sender and waits for it.
//
// Rules of delivery, per alert: a service or agent alert goes to every server entry, each with
// its own state; a disk alert to the entries in order until one takes it, and a later try
// starts again at the first entry that has not refused it for good. A 5xx reply, an entry that
// can't be split and an address with CR or LF refuse for good; every other failure waits
// retryDelay() and is tried again, until giveUpAfter has passed since the alert was queued.
// Per entry, mail goes out in the order it came: one that waits for its retry holds back the
// later ones for that entry. A server that answered 250 to the data has the alert and is
// never sent it again, so a second copy can come only from a crash between that answer and the
// outbox's record of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "mailer/mailer.h"
#include "mailer/outbox.h"
#include "moduledb/moduledb.h"
#include "moduledb/records.h"

namespace mailer {

struct RetryPolicy {
  std::chrono::seconds first{60};  // zero: no retries, a failed first pass is the end
  std::chrono::seconds longest{15 * 60};
  std::chrono::seconds giveUpAfter{3 * 24 * 3600};
  std::size_t capacity = 10000;

  bool off() const { return first.count() == 0; }
};

RetryPolicy RetryPolicyFromConfig(const moduledb::Config& config);
std::chrono::seconds retryDelay(const RetryPolicy& policy, int failedAttempts);

class Courier {
 public:
  static std::unique_ptr<Courier> New(const Mailer& mailer, const std::string& stateDir, const std::string& file,
                                      RetryPolicy policy);
  // outbox null: no outbox, for the reason given.
  Courier(const Mailer& mailer, std::unique_ptr<Outbox> outbox, std::string noOutboxReason, RetryPolicy policy);
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  void PostServiceEvent(const moduledb::ServiceEvent& e);
  void PostDiskEvent(const moduledb::DiskEvent& e);
  void PostAgentSilent(std::uint64_t lastReportOrStart);
  void PostAgentResumed(std::uint64_t newReport);

  void Start();
  void Stop();
  bool Join(std::chrono::steady_clock::time_point deadline);
  std::optional<std::size_t> Waiting();

 private:
  void post(Alert::Kind kind, util::Result<Alert> alert);
  void run();
  std::optional<std::int64_t> pass();
  bool work(QueuedAlert& a, std::int64_t now, std::set<std::string>& held, std::optional<std::int64_t>& wake);
  void attempt(QueuedAlert& a, Delivery& d, const std::string& body);
  void defer(const QueuedAlert& a, Delivery& d, std::int64_t at, std::chrono::seconds delay);
  void giveUp(const QueuedAlert& a, Delivery& d, const std::string& error);
  void reportFirstPass(QueuedAlert& a);
  bool stopping();

  const Mailer& mailer_;
  std::unique_ptr<Outbox> outbox_;
  const std::string noOutboxReason_;
  const RetryPolicy policy_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool posted_ = false;    // new mail since the sender last looked
  bool finished_ = false;  // the sender thread has ended
  std::thread sender_;
};

}  // namespace mailer
