// The outbox: alert mail that is not yet out, kept in an SQLite file of the collector's own
// (never in the module's database), so that a relay that is away for a while, a restart or a
// crash loses no alert. One row per alert, one per alert and server entry; an alert leaves
// the file once no entry waits for it and its first pass has been reported.
//
// Delivery             — one server entry's state for one alert.
// QueuedAlert          — an alert with every entry's state, as the sender works on it.
// Outbox::open()       — opens or creates the file and its tables; a file that is damaged (not
//                        a database, or failing its check) is moved aside to the name it
//                        reports and a new one is started.
// Outbox::add()        — queues an alert for the given server entries, committed before it
//                        returns; its first attempt is due at once.
// Outbox::dropOldest() — takes the oldest alerts out until at most `keep` remain; gives them
//                        back, so that what was lost can be told.
// Outbox::load()       — every queued alert in the order it came, without bodies.
// Outbox::body()       — one alert's body.
// Outbox::save()       — writes an alert's entry states and its reported flag back.
// Outbox::remove()     — takes a finished alert out.
// Outbox::size()       — how many alerts are queued.
//
// Safe for use from several threads: one connection, serialised by a mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mailer/mailer.h"
#include "util/error.h"

namespace mailer {

struct Delivery {
  enum class State { Waiting = 0, Delivered = 1, Refused = 2, NotNeeded = 3 };
  int entry = 0;  // position in the server list the alert was queued with
  std::string server;
  State state = State::Waiting;
  int attempts = 0;
  std::int64_t nextMs = 0;                // when the next attempt is due (ms since 1970)
  std::optional<std::string> firstError;  // what the first attempt met, for the first pass's report
  std::optional<std::string> lastError;
  bool operator==(const Delivery&) const = default;
};

struct QueuedAlert {
  std::int64_t id = 0;
  Alert::Kind kind = Alert::Kind::Service;
  std::int64_t queuedMs = 0;
  std::string subject;
  bool reported = false;             // the first pass over the entries is over and its failures logged
  std::vector<Delivery> deliveries;  // by entry
};

class Outbox {
 public:
  struct Opened;
  static util::Result<Opened> open(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  util::Result<std::int64_t> add(const Alert& alert, const std::vector<std::string>& servers, std::int64_t nowMs);
  util::Result<std::vector<QueuedAlert>> dropOldest(std::size_t keep);
  util::Result<std::vector<QueuedAlert>> load();
  util::Result<std::string> body(std::int64_t id);
  util::Status save(const QueuedAlert& alert);
  util::Status remove(std::int64_t id);
  util::Result<std::size_t> size();

  struct Impl;  // defined in outbox.cpp only

 private:
  explicit Outbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
};

// What open() gives: the outbox, and when a damaged file had to make way, where it went and why.
struct Outbox::Opened {
  std::unique_ptr<Outbox> outbox;
  std::optional<std::string> movedAsideTo;
  std::optional<util::Error> damage;
};

}  // namespace mailer
