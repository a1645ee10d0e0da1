// The courier is the delivery engine: it takes alerts from report handling and the agent
// watch, keeps them in the outbox, and decides alone what goes to which server entry and
// when, by the rules in mailer/schedule.h. The mailer only renders and delivers. No SMTP runs
// on the request path or on the event loop: posting an alert writes the outbox and returns.
//
// Courier::New()          — makes the state folder (0700) when missing, opens the outbox file
//                           in it and loads what an earlier run left queued, routed to the
//                           server entries in force now. Without a usable outbox the courier
//                           keeps its alerts in memory and tries the file again each minute.
// Courier::PostServiceEvent(), PostDiskEvent(), PostAgentSilent(), PostAgentResumed() —
//                           render an alert, freeze its message and queue it; its entries try
//                           it at once. Never waits for SMTP. PostAlert(): one already rendered.
// Courier::Commit()       — queues alerts (maybe none) and writes the other tables' changes in
//                           one transaction of the outbox's file, synced before it returns
//                           (unless not `durable`): all of it or none. The alerts are queued
//                           whatever the file does (in memory when it fails); the status says
//                           whether the other tables' changes were written.
// Courier::ReadStore()    — reads the other tables, under the courier's lock.
// Courier::Start()        — starts one sender thread per server entry, and the keeper (the
//                           outbox's upkeep and the alerts that waited too long).
// Courier::Stop()         — cuts off attempts in progress (their alerts stay queued) and ends
//                           the threads; returns at once.
// Courier::Join()         — waits until every thread has ended or the deadline passed; false then.
//                           Once they have ended, writes back what the outbox lacks (giving up
//                           the room it keeps in the state folder when the disk is full), and
//                           says in one ERROR what could not be kept.
// Courier::wakes()        — how often the senders have woken, for the tests: a sender that
//                           wakes with nothing to do is a sender that spins.
// Courier::Waiting()      — how many alerts wait.
// Courier::Entries()      — each server entry's state now, for the operator (trelvikctl status):
//                           its consecutive failures, the end of its backoff on the wall clock,
//                           its last error, and how many alerts wait for it.
// Courier::Flush()        — ends every entry's backoff and wakes the senders, so that everything
//                           waiting is tried now (trelvikctl flush); alerts given up stay given
//                           up. The consecutive failures stay, so a relay still away backs off
//                           as long as before. How many alerts wait.
// The destructor stops the threads and waits for them.
//
// How it hangs together (see courier.cpp for the why):
// - The file itself (its folder, a damaged one set aside, one deleted or replaced under the
//   collector, the room kept for a stop) is the state file's business (mailer/state_file.h);
//   the courier writes its alerts through to it and reacts to what it says.
// - Memory holds the working state; the outbox is its durable copy. When the file can't be
//   written (a full disk, a deleted file, a read-only folder), the state lives on in memory,
//   nothing is sent twice because of it, and the keeper writes it back once it can.
// - Each entry has a sender thread of its own, so a slow, silent or dripping relay holds up
//   only its own entry. A sender carries everything its entry has due over one SMTP session.
// - A delivery is committed to the outbox right after the relay's 250 to the data, before
//   QUIT and before any other entry is offered the same disk alert; each session syncs the
//   file once, before QUIT. So a second copy can come only from a crash (or a power loss)
//   between that 250 and the commit (or the sync).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mailer.h"
#include "mailer/outbox.h"
#include "mailer/schedule.h"
#include "mailer/state_file.h"
#include "records/records.h"

namespace mailer {

struct EntrySnapshot {
  std::string server;
  int failures = 0;
  std::uint64_t backoffUntil = 0;  // seconds since 1970; 0: not backing off
  std::string lastError;
  std::size_t waiting = 0;
  std::uint64_t oldestWaiting = 0;  // when the oldest alert it waits for was queued (seconds); 0: none
  std::uint64_t sent = 0;           // messages it took since the start
  std::uint64_t failed = 0;         // attempts that failed since the start
};

class Courier {
 public:
  // The other tables' changes that go into the same transaction as queued alerts, or a read of
  // them; `epoch` counts the files opened, so that a new file (the old one gone) is written whole.
  using StoreWork = std::function<util::Status(const sqlite::Database&, std::uint64_t epoch)>;

  static std::unique_ptr<Courier> New(const Mailer& mailer, const std::string& stateDir, const std::string& file,
                                      RetryPolicy policy, OtherTables others = {});
  ~Courier();
  Courier(const Courier&) = delete;
  Courier& operator=(const Courier&) = delete;

  void PostServiceEvent(const moduledb::ServiceEvent& e);
  void PostDiskEvent(const moduledb::DiskEvent& e);
  void PostAgentSilent(std::uint64_t lastReportOrStart);
  void PostAgentResumed(std::uint64_t newReport);
  void PostAlert(const Alert& alert);
  util::Status Commit(const std::vector<Alert>& alerts, const StoreWork& alongside, bool durable = true);
  util::Status ReadStore(const StoreWork& read);

  void Start();
  void Stop();
  bool Join(std::chrono::steady_clock::time_point deadline);
  std::optional<std::size_t> Waiting();
  std::vector<EntrySnapshot> Entries();
  std::size_t Flush();
  std::uint64_t wakes();

 private:
  struct Job {
    std::int64_t id = 0;
    std::string subject;
    std::string message;
  };

  Courier(const Mailer& mailer, std::string stateDir, std::string file, RetryPolicy policy, OtherTables others);
  void post(Alert::Kind kind, util::Result<Alert> alert);
  void serve(std::size_t entry);
  void session(std::size_t entry, Job job);
  std::optional<Job> take(std::size_t entry, Deadline now);
  bool settle(std::size_t entry, std::int64_t id, const Attempt& sent);
  void keep();

  // Outbox upkeep; all under mu_.
  void openOutbox(bool atStart);
  void loadQueued();
  void persist(QueuedAlert& a);
  void forget(std::size_t index);
  void writeBack();
  void finish();
  void checkFile();
  void noteStoreFailure(const char* message, const std::string& subject, const util::Error& error);
  void dropOverCapacity();
  void expireOld();
  void giveUp(const QueuedAlert& a, Delivery& d, const std::string& error);
  void reportFirstPass(QueuedAlert& a);
  QueuedAlert* find(std::int64_t id, std::size_t* index = nullptr);

  const Mailer& mailer_;
  const RetryPolicy policy_;

  std::mutex mu_;
  std::condition_variable senders_;      // new mail, a backoff over, a stop
  std::condition_variable keeper_;       // the outbox needs writing back, a stop
  AlertQueue alerts_;                    // in event order
  std::vector<EntryState> entries_;      // by position in the server list
  std::vector<std::string> lastErrors_;  // by entry: what its last failed attempt met, until a delivery
  StateFile store_;                      // the file the alerts are written through to
  std::string noOutboxReason_;           // why the store has no file
  bool outboxUnreadable_ = false;        // its rows could not be read: leave the file alone
  bool behind_ = false;                  // memory holds state the outbox lacks
  bool storeFailing_ = false;            // a failed write was logged; the next is not, until the keeper catches up
  bool readFailing_ = false;             // a failed read of a message was logged; the next is not, until one works
  std::string lastStoreError_;           // what the last failed write met
  std::uint64_t wakes_ = 0;              // the senders' wakes
  std::vector<std::int64_t> removeLater_;
  std::int64_t nextId_ = 1;
  bool stop_ = false;
  std::atomic<bool> cancelled_{false};
  int running_ = 0;
  std::condition_variable ended_;
  std::vector<std::thread> threads_;
};

}  // namespace mailer
