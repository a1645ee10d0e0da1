/*
 * Keeps the alerting state in SQLite tables: incidents, what was told about them, held changes,
 * mutes, flaps, the burst window with its held mails, and replay keys. The free functions work on
 * a connection handed in and begin no transaction, so they can run inside a wider one; the
 * LedgerFile methods call them on a connection of their own, and its write adds the transaction.
 * The schema and then the upgrade must have run before the rest, because the queries name columns
 * that older tables lack. State is loaded whole but written as changes, unless replaceAll is set.
 * TRY and TRY_STATUS pass the first failure straight to the caller.
 */
#include "alerts/ledger_file.h"

#include <cerrno>

#include "sqlite/own_file.h"
#include "sqlite/sqlite.h"
#include "util/file_id.h"
#include "util/strings.h"

namespace alerts {

namespace {

// A key is its kind and name; an incident also its condition. A flap's change times are kept
// as one text of decimal seconds separated by commas (a few at most: only those within the
// flapping window).
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS incident (
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  condition INTEGER NOT NULL,
  since INTEGER NOT NULL,
  next_reminder INTEGER NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  acked_until INTEGER NOT NULL DEFAULT 0,
  thread TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, name, condition)
);
CREATE TABLE IF NOT EXISTS told (
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  condition INTEGER NOT NULL,
  open INTEGER NOT NULL,
  PRIMARY KEY (kind, name, condition)
);
CREATE TABLE IF NOT EXISTS held_change (
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  condition INTEGER NOT NULL,
  opens INTEGER NOT NULL,
  at INTEGER NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  message_id TEXT NOT NULL DEFAULT '',
  in_reply_to TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, name, condition)
);
CREATE TABLE IF NOT EXISTS mute (
  name TEXT PRIMARY KEY,
  since INTEGER NOT NULL,
  until INTEGER NOT NULL,
  reason TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS flap (
  kind INTEGER NOT NULL,
  name TEXT NOT NULL,
  changes TEXT NOT NULL,
  flapping INTEGER NOT NULL,
  held INTEGER NOT NULL,
  last_change INTEGER NOT NULL,
  last_subject TEXT NOT NULL,
  thread TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (kind, name)
);
CREATE TABLE IF NOT EXISTS burst (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  window_start INTEGER NOT NULL,
  sent INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS held (
  position INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  subject TEXT NOT NULL,
  kind INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  condition INTEGER NOT NULL DEFAULT -1,
  opens INTEGER NOT NULL DEFAULT 0,
  happened INTEGER NOT NULL DEFAULT 0,
  since INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS replay (
  key TEXT PRIMARY KEY,
  seen INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 1
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS replay_seen ON replay (seen);
)sql";

// How long a connection waits for another's lock before it gives up: 5000 ms, five seconds. Both
// ways of opening the file use it.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// A file from before acks and the record of what was told: every incident it holds open was
// mailed when it opened (a mute then held only what began within it, and that is lost to the
// upgrade), so each counts as told.
util::Status upgradeTables(const sqlite::Database& db) {
  // Mails held for a digest from before it summed up changes: condition -1, told by subject alone.
  TRY(const bool heldChange, sqlite::HasColumn(db, "held", "condition"));
  // The condition column stands for all six: a table that has it skips the loop. A column added to
  // held later therefore needs a check of its own.
  if (!heldChange) {
    // SQLite adds a NOT NULL column to an existing table only with a default that is not null. The
    // definitions repeat those in kSchema, so that an upgraded table and a new one take the same
    // values.
    for (const char* column : {"kind INTEGER NOT NULL DEFAULT 0", "name TEXT NOT NULL DEFAULT ''",
                               "condition INTEGER NOT NULL DEFAULT -1", "opens INTEGER NOT NULL DEFAULT 0",
                               "happened INTEGER NOT NULL DEFAULT 0", "since INTEGER NOT NULL DEFAULT 0"}) {
      TRY_STATUS(db.exec((std::string("ALTER TABLE held ADD COLUMN ") + column).c_str()));
    }
  }
  // The schema's CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so each later
  // column has to be looked for and added here.
  TRY(const bool done, sqlite::HasColumn(db, "replay", "done"));
  // Default 1 makes the keys already stored read back as Done, not Pending.
  if (!done) TRY_STATUS(db.exec("ALTER TABLE replay ADD COLUMN done INTEGER NOT NULL DEFAULT 1"));
  TRY(const bool flapThread, sqlite::HasColumn(db, "flap", "thread"));
  if (!flapThread) TRY_STATUS(db.exec("ALTER TABLE flap ADD COLUMN thread TEXT NOT NULL DEFAULT ''"));
  TRY(const bool incidentThread, sqlite::HasColumn(db, "incident", "thread"));
  if (!incidentThread) TRY_STATUS(db.exec("ALTER TABLE incident ADD COLUMN thread TEXT NOT NULL DEFAULT ''"));
  // This check comes last because the return below ends the upgrade for a table that already has
  // acked_until. Steps for other columns must stand above it.
  TRY(const bool acks, sqlite::HasColumn(db, "incident", "acked_until"));
  if (acks) return {};
  TRY_STATUS(db.exec("ALTER TABLE incident ADD COLUMN acked_until INTEGER NOT NULL DEFAULT 0"));
  // OR IGNORE keeps a told row that already exists for the same kind, name and condition; the
  // other incidents get a row with open = 1.
  return db.exec(
      "INSERT OR IGNORE INTO told (kind, name, condition, open) SELECT kind, name, condition, 1 FROM incident");
}

// Runs a statement that yields no rows: the row flag from step is dropped and only a failure is
// passed on.
util::Status runStep(sqlite::Statement& st) {
  TRY_STATUS(st.step());
  return {};
}

// SQLite integers are signed 64-bit. The cast back on loading restores the same value, but SQL
// compares the signed one: 2^64-1 is stored as -1 and sorts before 0.
std::int64_t asInt(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Makes the text for flap.changes: {100, 250} becomes "100,250". No times give an empty text,
// which the NOT NULL column accepts.
std::string joinTimes(const std::vector<std::uint64_t>& times) {
  std::string out;
  for (const std::uint64_t t : times) {
    if (!out.empty()) out += ',';
    out += std::to_string(t);
  }
  return out;
}

// Reverses joinTimes. A piece that is not a whole number is dropped and does not fail the load:
// "100,x,250" gives {100, 250}.
std::vector<std::uint64_t> splitTimes(std::string_view text) {
  std::vector<std::uint64_t> out;
  if (text.empty()) return out;
  for (const std::string_view piece : util::Split(text, ',')) {
    if (const auto v = util::ParseWholeNumber(piece)) out.push_back(*v);
  }
  return out;
}

}  // namespace

// The connection behind a LedgerFile, held through impl_.
struct LedgerFile::Impl {
  sqlite::Database db;
};

LedgerFile::LedgerFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, below Impl, because unique_ptr needs the complete type to delete it.
LedgerFile::~LedgerFile() = default;

// Opens the file for writing, handing the schema and the upgrade to openOwnFile. What that reports
// in movedAsideTo and damage goes to the caller next to the opened file.
util::Result<LedgerFile::Opened> LedgerFile::open(const std::string& path) {
  // The operator's tool on the state file without a collector, and the ledger file of an
  // earlier release: the collector itself writes the tables through the courier's transactions.
  TRY(sqlite::OwnFile own, sqlite::openOwnFile(path, kBusyTimeout, kSchema, upgradeTables));
  Opened out;
  out.file.reset(new LedgerFile(std::make_unique<Impl>(Impl{std::move(own.db)})));
  out.movedAsideTo = std::move(own.movedAsideTo);
  out.damage = std::move(own.damage);
  return out;
}

// Runs neither the schema nor the upgrade, as both would write. A file whose tables lack a column
// that LoadLedger names can be opened here, but load then fails.
util::Result<std::unique_ptr<LedgerFile>> LedgerFile::openReadOnly(const std::string& path) {
  TRY(const std::optional<util::FileId> id, util::FileIdOf(path));
  // A missing file is told apart before SQLite is asked to open it, so the caller gets ENOENT and
  // a message with the path.
  if (!id) return std::unexpected(util::Error{"the incident ledger " + path + " is missing", ENOENT});
  TRY(sqlite::Database db, sqlite::Database::open(path, kBusyTimeout, sqlite::OpenMode::ReadOnly));
  return std::unique_ptr<LedgerFile>(new LedgerFile(std::make_unique<Impl>(Impl{std::move(db)})));
}

// Makes the schema reachable from outside the unnamed namespace, for code that keeps these tables
// in a database it opened itself.
const char* const kLedgerSchema = kSchema;

// Run kLedgerSchema first: the upgrade alters tables and fills told, so they must exist.
util::Status UpgradeLedgerTables(const sqlite::Database& db) { return upgradeTables(db); }

// Reads all tables but replay, which has functions of its own. A table without rows leaves its
// list empty. Each block keeps its statement in its own scope, so one is finished with before the
// next is prepared.
util::Result<LedgerState> LoadLedger(const sqlite::Database& db) {
  LedgerState out;
  {
    // Oldest first; incidents with the same since come in no set order.
    TRY(auto st,
        sqlite::Statement::prepare(
            db,
            "SELECT kind, name, condition, since, next_reminder, subject, body, acked_until, thread FROM incident"
            " ORDER BY since"));
    for (;;) {
      // step gives true while a row is at hand and false after the last one. An error leaves the
      // function, so a partly read list is not returned as a whole one.
      TRY(const bool row, st.step());
      if (!row) break;
      Incident i;
      // Columns count from 0 in the order of the SELECT, while bound parameters count from 1, so a
      // change to the query's list shifts these numbers. The text is copied into a std::string
      // because SQLite keeps a column's memory only until the next step.
      i.key = Key{static_cast<Kind>(st.columnInt64(0)), std::string(st.columnBytes(1))};
      i.condition = static_cast<Condition>(st.columnInt64(2));
      i.since = static_cast<std::uint64_t>(st.columnInt64(3));
      i.nextReminder = static_cast<std::uint64_t>(st.columnInt64(4));
      i.subject = std::string(st.columnBytes(5));
      i.body = std::string(st.columnBytes(6));
      i.ackedUntil = static_cast<std::uint64_t>(st.columnInt64(7));
      i.thread = std::string(st.columnBytes(8));
      out.incidents.push_back(std::move(i));
    }
  }
  {
    TRY(auto st, sqlite::Statement::prepare(db, "SELECT name, since, until, reason FROM mute ORDER BY name"));
    for (;;) {
      TRY(const bool row, st.step());
      if (!row) break;
      out.mutes.push_back(Mute{std::string(st.columnBytes(0)), static_cast<std::uint64_t>(st.columnInt64(1)),
                               static_cast<std::uint64_t>(st.columnInt64(2)), std::string(st.columnBytes(3))});
    }
  }
  {
    TRY(auto st, sqlite::Statement::prepare(
                     db, "SELECT kind, name, changes, flapping, held, last_change, last_subject, thread FROM flap"));
    for (;;) {
      TRY(const bool row, st.step());
      if (!row) break;
      Flap f;
      f.key = Key{static_cast<Kind>(st.columnInt64(0)), std::string(st.columnBytes(1))};
      f.changes = splitTimes(st.columnBytes(2));
      f.flapping = st.columnInt64(3) != 0;
      f.held = static_cast<unsigned>(st.columnInt64(4));
      f.lastChange = static_cast<std::uint64_t>(st.columnInt64(5));
      f.lastSubject = std::string(st.columnBytes(6));
      f.thread = std::string(st.columnBytes(7));
      out.flaps.push_back(std::move(f));
    }
  }
  {
    // The CHECK on id allows one row at most. Without it, windowStart and sent keep the values
    // that LedgerState starts with.
    TRY(auto st, sqlite::Statement::prepare(db, "SELECT window_start, sent FROM burst WHERE id = 1"));
    TRY(const bool row, st.step());
    if (row) {
      out.burst.windowStart = static_cast<std::uint64_t>(st.columnInt64(0));
      out.burst.sent = static_cast<unsigned>(st.columnInt64(1));
    }
  }
  {
    TRY(auto st, sqlite::Statement::prepare(db, "SELECT kind, name, condition, open FROM told"));
    for (;;) {
      TRY(const bool row, st.step());
      if (!row) break;
      // A row with open = 0 is loaded too, so a condition last told as closed stays distinct from
      // one with no record.
      out.told.emplace_back(std::make_pair(Key{static_cast<Kind>(st.columnInt64(0)), std::string(st.columnBytes(1))},
                                           static_cast<Condition>(st.columnInt64(2))),
                            st.columnInt64(3) != 0);
    }
  }
  {
    TRY(auto st,
        sqlite::Statement::prepare(
            db,
            "SELECT kind, name, condition, opens, at, subject, body, message_id, in_reply_to, state FROM held_change"
            " ORDER BY at"));
    for (;;) {
      TRY(const bool row, st.step());
      if (!row) break;
      // The values are matched to HeldChange's fields by position, so the order here has to follow
      // the struct.
      out.held.push_back(HeldChange{Key{static_cast<Kind>(st.columnInt64(0)), std::string(st.columnBytes(1))},
                                    static_cast<Condition>(st.columnInt64(2)), st.columnInt64(3) != 0,
                                    static_cast<std::uint64_t>(st.columnInt64(4)), std::string(st.columnBytes(5)),
                                    std::string(st.columnBytes(6)), std::string(st.columnBytes(7)),
                                    std::string(st.columnBytes(8)), std::string(st.columnBytes(9))});
    }
  }
  {
    // position is the index WriteLedger gave each mail, so the mails come back in the order they
    // were held in the list.
    TRY(auto st,
        sqlite::Statement::prepare(
            db, "SELECT at, subject, kind, name, condition, opens, happened, since FROM held ORDER BY position"));
    for (;;) {
      TRY(const bool row, st.step());
      if (!row) break;
      HeldMail m{static_cast<std::uint64_t>(st.columnInt64(0)), std::string(st.columnBytes(1))};
      m.key = Key{static_cast<Kind>(st.columnInt64(2)), std::string(st.columnBytes(3))};
      const std::int64_t condition = st.columnInt64(4);
      // Only 0 up to Silent is taken as a condition; -1, or a number past Silent, leaves
      // m.condition unset. Silent must therefore stay the highest value, or a condition added
      // after it would load as none.
      if (condition >= 0 && condition <= static_cast<std::int64_t>(Condition::Silent)) {
        m.condition = static_cast<Condition>(condition);
      }
      m.opens = st.columnInt64(5) != 0;
      m.happened = static_cast<std::uint64_t>(st.columnInt64(6));
      m.since = static_cast<std::uint64_t>(st.columnInt64(7));
      out.burst.held.push_back(std::move(m));
    }
  }
  return out;
}

// Applies the changes table by table without a transaction. A failure midway leaves the earlier
// statements in effect, so the caller has to hold a transaction and roll it back, as
// LedgerFile::write does.
util::Status WriteLedger(const sqlite::Database& db, const Writes& w) {
  // replaceAll counts as work even with nothing listed: the tables it covers are then simply
  // emptied.
  if (w.empty() && !w.replaceAll) return {};
  {
    // Must come before the inserts, so that afterwards these tables hold just what w lists. The
    // mute table is emptied further down; burst, held and replay are not covered by replaceAll.
    if (w.replaceAll)
      TRY_STATUS(db.exec("DELETE FROM incident; DELETE FROM flap; DELETE FROM told; DELETE FROM held_change"));
    if (!w.incidents.empty()) {
      // OR REPLACE removes the row with the same kind, name and condition and inserts a new one. A
      // column left out of this list would fall back to its default or fail, not keep its old
      // value.
      TRY(auto st, sqlite::Statement::prepare(db,
                                              "INSERT OR REPLACE INTO incident (kind, name, condition, since,"
                                              " next_reminder, subject, body, acked_until, thread)"
                                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
      for (const Incident& i : w.incidents) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(i.key.kind)));
        TRY_STATUS(st.bindText(2, i.key.name));
        TRY_STATUS(st.bindInt64(3, static_cast<int>(i.condition)));
        TRY_STATUS(st.bindInt64(4, asInt(i.since)));
        TRY_STATUS(st.bindInt64(5, asInt(i.nextReminder)));
        TRY_STATUS(st.bindText(6, i.subject));
        TRY_STATUS(st.bindText(7, i.body));
        TRY_STATUS(st.bindInt64(8, asInt(i.ackedUntil)));
        TRY_STATUS(st.bindText(9, i.thread));
        TRY_STATUS(runStep(st));
        // The statement is prepared once and reused; SQLite refuses new bindings on a statement
        // that has been stepped until it is reset.
        TRY_STATUS(st.reset());
      }
    }
    // Deletes run after the inserts, so an incident listed both as written and as closed ends up
    // gone. Deleting a row that does not exist is no error.
    if (!w.closed.empty()) {
      TRY(auto st,
          sqlite::Statement::prepare(db, "DELETE FROM incident WHERE kind = ? AND name = ? AND condition = ?"));
      for (const auto& [key, condition] : w.closed) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(key.kind)));
        TRY_STATUS(st.bindText(2, key.name));
        TRY_STATUS(st.bindInt64(3, static_cast<int>(condition)));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    if (!w.flaps.empty()) {
      TRY(auto st, sqlite::Statement::prepare(db,
                                              "INSERT OR REPLACE INTO flap (kind, name, changes, flapping, held,"
                                              " last_change, last_subject, thread) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
      for (const Flap& f : w.flaps) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(f.key.kind)));
        TRY_STATUS(st.bindText(2, f.key.name));
        TRY_STATUS(st.bindText(3, joinTimes(f.changes)));
        TRY_STATUS(st.bindInt64(4, f.flapping ? 1 : 0));
        TRY_STATUS(st.bindInt64(5, f.held));
        TRY_STATUS(st.bindInt64(6, asInt(f.lastChange)));
        TRY_STATUS(st.bindText(7, f.lastSubject));
        TRY_STATUS(st.bindText(8, f.thread));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    // Also after the inserts: a flap listed in both ends up removed.
    if (!w.flapsGone.empty()) {
      TRY(auto st, sqlite::Statement::prepare(db, "DELETE FROM flap WHERE kind = ? AND name = ?"));
      for (const Key& k : w.flapsGone) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(k.kind)));
        TRY_STATUS(st.bindText(2, k.name));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    // Nothing above touches mute, so emptying it here, just before its inserts, works the same as
    // doing it with the other tables.
    if (w.replaceAll) TRY_STATUS(db.exec("DELETE FROM mute"));
    if (!w.mutes.empty()) {
      TRY(auto st, sqlite::Statement::prepare(
                       db, "INSERT OR REPLACE INTO mute (name, since, until, reason) VALUES (?, ?, ?, ?)"));
      for (const Mute& m : w.mutes) {
        TRY_STATUS(st.bindText(1, m.name));
        TRY_STATUS(st.bindInt64(2, asInt(m.since)));
        TRY_STATUS(st.bindInt64(3, asInt(m.until)));
        TRY_STATUS(st.bindText(4, m.reason));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    if (!w.mutesGone.empty()) {
      TRY(auto st, sqlite::Statement::prepare(db, "DELETE FROM mute WHERE name = ?"));
      for (const std::string& name : w.mutesGone) {
        TRY_STATUS(st.bindText(1, name));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    // told has no list of removals: a condition told as closed is kept with open = 0, and only
    // replaceAll deletes rows.
    if (!w.told.empty()) {
      TRY(auto st, sqlite::Statement::prepare(
                       db, "INSERT OR REPLACE INTO told (kind, name, condition, open) VALUES (?, ?, ?, ?)"));
      for (const auto& [k, open] : w.told) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(k.first.kind)));
        TRY_STATUS(st.bindText(2, k.first.name));
        TRY_STATUS(st.bindInt64(3, static_cast<int>(k.second)));
        TRY_STATUS(st.bindInt64(4, open ? 1 : 0));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    // The primary key allows one held change for a key and condition, so a later one takes the
    // place of the earlier.
    if (!w.held.empty()) {
      TRY(auto st, sqlite::Statement::prepare(db,
                                              "INSERT OR REPLACE INTO held_change (kind, name, condition, opens, at,"
                                              " subject, body, message_id, in_reply_to, state)"
                                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
      for (const HeldChange& h : w.held) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(h.key.kind)));
        TRY_STATUS(st.bindText(2, h.key.name));
        TRY_STATUS(st.bindInt64(3, static_cast<int>(h.condition)));
        TRY_STATUS(st.bindInt64(4, h.opens ? 1 : 0));
        TRY_STATUS(st.bindInt64(5, asInt(h.at)));
        TRY_STATUS(st.bindText(6, h.subject));
        TRY_STATUS(st.bindText(7, h.body));
        TRY_STATUS(st.bindText(8, h.messageId));
        TRY_STATUS(st.bindText(9, h.inReplyTo));
        TRY_STATUS(st.bindText(10, h.state));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    // A change that is both in held and in heldGone ends up removed, since this runs second.
    if (!w.heldGone.empty()) {
      TRY(auto st,
          sqlite::Statement::prepare(db, "DELETE FROM held_change WHERE kind = ? AND name = ? AND condition = ?"));
      for (const auto& k : w.heldGone) {
        TRY_STATUS(st.bindInt64(1, static_cast<int>(k.first.kind)));
        TRY_STATUS(st.bindText(2, k.first.name));
        TRY_STATUS(st.bindInt64(3, static_cast<int>(k.second)));
        TRY_STATUS(runStep(st));
        TRY_STATUS(st.reset());
      }
    }
    // Without a burst, both its tables stay as they are, even under replaceAll. With one, the
    // single row is replaced and the list of held mails is rewritten whole.
    if (w.burst) {
      TRY(auto st,
          sqlite::Statement::prepare(db, "INSERT OR REPLACE INTO burst (id, window_start, sent) VALUES (1, ?, ?)"));
      TRY_STATUS(st.bindInt64(1, asInt(w.burst->windowStart)));
      TRY_STATUS(st.bindInt64(2, w.burst->sent));
      TRY_STATUS(runStep(st));
      // Positions start from 0 again below, so old rows would clash with the plain INSERT. Going
      // from three mails to none would also leave the old three in place.
      TRY_STATUS(db.exec("DELETE FROM held"));
      TRY(auto ins, sqlite::Statement::prepare(db,
                                               "INSERT INTO held (position, at, subject, kind, name, condition, opens, "
                                               "happened, since) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
      for (std::size_t i = 0; i < w.burst->held.size(); ++i) {
        const HeldMail& m = w.burst->held[i];
        TRY_STATUS(ins.bindInt64(1, static_cast<std::int64_t>(i)));
        TRY_STATUS(ins.bindInt64(2, asInt(m.at)));
        TRY_STATUS(ins.bindText(3, m.subject));
        TRY_STATUS(ins.bindInt64(4, static_cast<std::int64_t>(m.key.kind)));
        TRY_STATUS(ins.bindText(5, m.key.name));
        // -1 stands for no condition, and LoadLedger reads it back as unset. 0 would not do, as it
        // loads as a real condition.
        TRY_STATUS(ins.bindInt64(6, m.condition ? static_cast<std::int64_t>(*m.condition) : -1));
        TRY_STATUS(ins.bindInt64(7, m.opens ? 1 : 0));
        TRY_STATUS(ins.bindInt64(8, asInt(m.happened)));
        TRY_STATUS(ins.bindInt64(9, asInt(m.since)));
        TRY_STATUS(runStep(ins));
        TRY_STATUS(ins.reset());
      }
    }
  }
  return {};
}

// No row means New; a row gives Done when its done column is not 0, and Pending otherwise.
util::Result<ReplayMark> ReplayMarkOf(const sqlite::Database& db, std::string_view key) {
  TRY(auto st, sqlite::Statement::prepare(db, "SELECT done FROM replay WHERE key = ?"));
  TRY_STATUS(st.bindText(1, key));
  TRY(const bool row, st.step());
  if (!row) return ReplayMark::New;
  return st.columnInt64(0) != 0 ? ReplayMark::Done : ReplayMark::Pending;
}

// Replaces the key's whole row, so marking a Pending key Done also moves seen to the new time, and
// its age counts from the latest mark. Any mark but Done is stored as 0 and reads back as Pending.
util::Status MarkReplay(const sqlite::Database& db, std::string_view key, std::uint64_t at, ReplayMark mark) {
  TRY(auto st, sqlite::Statement::prepare(db, "INSERT OR REPLACE INTO replay (key, seen, done) VALUES (?, ?, ?)"));
  TRY_STATUS(st.bindText(1, key));
  TRY_STATUS(st.bindInt64(2, asInt(at)));
  TRY_STATUS(st.bindInt64(3, mark == ReplayMark::Done ? 1 : 0));
  return runStep(st);
}

// The bound itself stays: with at = 1000, a key seen at 999 goes and one seen at 1000 is kept.
// Pending keys are deleted by the same rule as done ones. The replay_seen index lets SQLite find
// them without reading the whole table.
util::Status ForgetReplaysBefore(const sqlite::Database& db, std::uint64_t at) {
  TRY(auto st, sqlite::Statement::prepare(db, "DELETE FROM replay WHERE seen < ?"));
  TRY_STATUS(st.bindInt64(1, asInt(at)));
  return runStep(st);
}

// Counts pending and done keys alike, so the number can be higher than the length of the list from
// ReplayKeys.
util::Result<std::uint64_t> CountReplays(const sqlite::Database& db) {
  TRY(auto st, sqlite::Statement::prepare(db, "SELECT count(*) FROM replay"));
  TRY(const bool row, st.step());
  // count(*) gives one row even for an empty table, so this only covers a step that unexpectedly
  // returns none.
  if (!row) return 0;
  return static_cast<std::uint64_t>(st.columnInt64(0));
}

// Lists each done key with the time it was marked, in no set order; pending keys are left out.
util::Result<std::vector<std::pair<std::string, std::uint64_t>>> ReplayKeys(const sqlite::Database& db) {
  TRY(auto st, sqlite::Statement::prepare(db, "SELECT key, seen FROM replay WHERE done = 1"));
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (;;) {
    TRY(const bool row, st.step());
    if (!row) return out;
    out.emplace_back(std::string(st.columnBytes(0)), static_cast<std::uint64_t>(st.columnInt64(1)));
  }
}

util::Result<LedgerState> LedgerFile::load() { return LoadLedger(impl_->db); }

util::Status LedgerFile::write(const Writes& w) {
  // WriteLedger makes the same test, but here it also spares an empty write the transaction and
  // its lock.
  if (w.empty() && !w.replaceAll) return {};
  const sqlite::Database& db = impl_->db;
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // halfway through the changes.
  TRY_STATUS(db.exec("BEGIN IMMEDIATE"));
  util::Status done = WriteLedger(db, w);
  if (done) done = db.exec("COMMIT");
  // This also runs when COMMIT failed, because a commit refused as busy leaves the transaction
  // open and the next BEGIN would then fail. The result of ROLLBACK is dropped so that the caller
  // gets the first error.
  if (!done) (void)db.exec("ROLLBACK");
  return done;
}

// Pending counts as seen as well; a caller that must tell it from Done needs ReplayMarkOf.
util::Result<bool> LedgerFile::seen(std::string_view key) {
  TRY(const ReplayMark m, ReplayMarkOf(impl_->db, key));
  return m != ReplayMark::New;
}

// Marks the key Done in one step, with no Pending stage before it.
util::Status LedgerFile::remember(std::string_view key, std::uint64_t at) {
  return MarkReplay(impl_->db, key, at, ReplayMark::Done);
}

util::Status LedgerFile::forgetBefore(std::uint64_t at) { return ForgetReplaysBefore(impl_->db, at); }

util::Result<std::uint64_t> LedgerFile::replayKeys() { return CountReplays(impl_->db); }

// The reference points into impl_, so it must not be used after this LedgerFile is destroyed.
const sqlite::Database& LedgerFile::database() const { return impl_->db; }

}  // namespace alerts
