// The incident ledger's durable copy: tables of the collector's state file (beside the
// outbox's, never in the module's database), so that open incidents, what their recipient was
// told and what a hold keeps back, flapping keys, the burst window with the alerts it holds for
// its digest, mutes, and the keys of events already handled survive a restart, an upgrade or a
// crash. Memory (alerts::Ledger) holds the working state; each batch of its changes (Writes) is
// written in one transaction: the collector's, with the mails it queues (Courier::Commit).
//
// Replay keys live only here, not in memory: a report with an event looks its key up (one
// indexed read), and keys older than the replay horizon are forgotten in one statement.
//
// LedgerFile              — the tables on a file of their own opening: the operator's tool on the
//                           state file while no collector runs, and an earlier release's file.
// LedgerFile::open()      — opens or creates the file and its tables; a damaged file is moved
//                           aside to the name it reports and a new one started.
// LedgerFile::openReadOnly() — an existing file for reading only (load()), as the operator's
//                           tool reads it beside a running collector: never created, changed
//                           or moved aside. A missing file fails with code ENOENT.
// LedgerFile::load()      — the incidents, flaps, burst window and mutes it holds.
// LedgerFile::write()     — one batch of changes, all or nothing.
// LedgerFile::seen()      — whether an event key was handled already; remember() records one.
// LedgerFile::forgetBefore() — drops the keys recorded before a time.
// LedgerFile::replayKeys()— how many keys it holds.
//
// Not safe for concurrent use: the caller holds its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/ledger.h"
#include "sqlite/sqlite.h"
#include "util/error.h"

namespace alerts {

using LoadedLedger = LedgerState;

// The ledger's tables on a database someone else opened and keeps: the collector's state
// file holds them beside the outbox's, so that one transaction writes an event's replay key,
// the incidents it changed and the alert it queued. WriteLedger() runs inside the caller's
// transaction. Replay keys are marked Pending before the event's row goes to the module's
// database and Done in the transaction that queues its mail: a key found Pending is an event
// whose handling a crash cut short, its row perhaps stored already.
extern const char* const kLedgerSchema;
util::Status UpgradeLedgerTables(const sqlite::Database& db);
util::Result<LedgerState> LoadLedger(const sqlite::Database& db);
util::Status WriteLedger(const sqlite::Database& db, const Writes& writes);
enum class ReplayMark { New, Pending, Done };
util::Result<ReplayMark> ReplayMarkOf(const sqlite::Database& db, std::string_view key);
util::Status MarkReplay(const sqlite::Database& db, std::string_view key, std::uint64_t at, ReplayMark mark);
util::Status ForgetReplaysBefore(const sqlite::Database& db, std::uint64_t at);
util::Result<std::uint64_t> CountReplays(const sqlite::Database& db);
util::Result<std::vector<std::pair<std::string, std::uint64_t>>> ReplayKeys(const sqlite::Database& db);

class LedgerFile {
 public:
  struct Opened;
  static util::Result<Opened> open(const std::string& path);
  static util::Result<std::unique_ptr<LedgerFile>> openReadOnly(const std::string& path);
  ~LedgerFile();
  LedgerFile(const LedgerFile&) = delete;
  LedgerFile& operator=(const LedgerFile&) = delete;

  util::Result<LoadedLedger> load();
  util::Status write(const Writes& writes);
  util::Result<bool> seen(std::string_view key);
  util::Status remember(std::string_view key, std::uint64_t at);
  util::Status forgetBefore(std::uint64_t at);
  util::Result<std::uint64_t> replayKeys();
  const sqlite::Database& database() const;

  struct Impl;

 private:
  explicit LedgerFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct LedgerFile::Opened {
  std::unique_ptr<LedgerFile> file;
  std::optional<std::string> movedAsideTo;
  std::optional<util::Error> damage;
};

}  // namespace alerts
