// The outbox: alert mail that is not yet out, kept in an SQLite file of the collector's own
// (never in the module's database), so that a relay that is away for a while, a restart or a
// crash loses no alert. One row per alert with its whole message, one per alert and server
// entry. The courier keeps the working state in memory and this file as its durable copy.
//
// Durability. The file is in WAL mode. A new alert is committed with a full sync before the
// agent hears 200 (insert()); a delivery is committed right after the relay's 250, without a
// sync of its own (save(), remove()): such a commit survives the collector being killed, and
// sync(), once per SMTP session, puts it on the disk before QUIT.
//
// Outbox::open()      — opens or creates the file and its tables; a file that is damaged (not
//                       a database, or failing its check) is moved aside to the name it
//                       reports and a new one is started. A file from a collector that kept
//                       subjects and bodies instead of whole messages is brought up to date.
// Outbox::openReadOnly() — an existing file for reading only (load(), message()), as the
//                       operator's tool reads it beside a running collector: never created,
//                       changed or moved aside. A missing file fails with code ENOENT.
// Outbox::load()      — every queued alert in the order it came, without messages; for an
//                       alert queued before messages were kept whole, its body (`legacyBody`).
// Outbox::message()   — one alert's message; none when the file has no message for it (the
//                       row was taken away under the collector): no later read finds one.
// Outbox::insert()    — one alert with its message and entry states, under the alert's id.
// Outbox::save()      — an alert's entry states and reported flag, replacing what was there.
// Outbox::setMessage()— the message of an alert that had none.
// Outbox::remove()    — one finished alert; removeUpTo(): every alert up to an id, oldest
//                       first, in one statement.
// Outbox::batch()     — runs the given inserts, saves and removals as one transaction: all of
//                       them or none; synced before it returns unless `durable` is false.
// Outbox::sync()      — everything committed so far onto the disk.
// Outbox::stillThere()— whether the path still names the file that was opened (it may have
//                       been deleted or replaced while the collector runs).
// Outbox::path()      — where it is; database(): the open file, for the other tables (OtherTables).
//
// Not safe for concurrent use: the courier calls it under its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/schedule.h"
#include "sqlite/sqlite.h"
#include "util/error.h"

namespace mailer {

struct StoredAlert {
  QueuedAlert alert;
  std::optional<std::string> legacyBody;
};

// Tables of the collector's other state kept in the outbox's file (the incident ledger's), made
// and brought up to date when the file is opened, written in the outbox's transactions.
struct OtherTables {
  const char* schema = nullptr;
  std::function<util::Status(const sqlite::Database&)> upgrade;
};

class Outbox {
 public:
  struct Opened;
  static util::Result<Opened> open(const std::string& path, const OtherTables& others = {});
  static util::Result<std::unique_ptr<Outbox>> openReadOnly(const std::string& path);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  util::Result<std::vector<StoredAlert>> load();
  util::Result<std::optional<std::string>> message(std::int64_t id);
  util::Status insert(const QueuedAlert& alert, std::string_view message);
  util::Status save(const QueuedAlert& alert);
  util::Status setMessage(std::int64_t id, std::string_view message);
  util::Status remove(std::int64_t id);
  util::Status removeUpTo(std::int64_t id);
  util::Status batch(const std::function<util::Status()>& changes, bool durable = true);
  util::Status sync();
  bool stillThere() const;
  const std::string& path() const;
  const sqlite::Database& database() const;

  struct Impl;  // defined in outbox.cpp only

 private:
  explicit Outbox(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What open() gives: the outbox, and when a damaged file had to make way, where it went and why.
struct Outbox::Opened {
  std::unique_ptr<Outbox> outbox;
  std::optional<std::string> movedAsideTo;
  std::optional<util::Error> damage;
};

}  // namespace mailer
