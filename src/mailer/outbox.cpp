#include "mailer/outbox.h"

#include <fmt/format.h>

#include <cerrno>

#include "sqlite/own_file.h"
#include "sqlite/sqlite.h"
#include "util/file_id.h"

namespace mailer {

namespace {

// `message` came in a later release: a file from before has the subject and body of each
// alert instead, and gets the column (NULL for its rows) when opened. Deleting an alert takes
// its deliveries with it, so that the oldest alerts go in one statement.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS alert (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  queued_ms INTEGER NOT NULL,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  reported INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS delivery (
  alert_id INTEGER NOT NULL,
  entry INTEGER NOT NULL,
  server TEXT NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_ms INTEGER NOT NULL,
  first_error TEXT,
  last_error TEXT,
  PRIMARY KEY (alert_id, entry)
);
CREATE TRIGGER IF NOT EXISTS alert_gone AFTER DELETE ON alert BEGIN
  DELETE FROM delivery WHERE alert_id = old.id;
END;
)sql";

constexpr std::chrono::milliseconds kBusyTimeout{5000};

std::optional<std::string> optionalText(const sqlite::Statement& st, int col) {
  if (st.columnIsNull(col)) return std::nullopt;
  return std::string(st.columnBytes(col));
}

util::Status bindOptionalText(sqlite::Statement& st, int pos, const std::optional<std::string>& v) {
  return v ? st.bindText(pos, *v) : st.bindNull(pos);
}

util::Status runStep(sqlite::Statement& st) {
  TRY_STATUS(st.step());
  return {};
}

// Runs fn inside one transaction; a failure rolls everything back. Inside a batch the batch
// is the transaction.
template <class Fn>
auto inTransaction(const sqlite::Database& db, bool inBatch, Fn&& fn) -> decltype(fn()) {
  if (inBatch) return fn();
  TRY_STATUS(db.exec("BEGIN IMMEDIATE"));
  auto result = fn();
  if (!result) {
    (void)db.exec("ROLLBACK");
    return result;
  }
  if (auto committed = db.exec("COMMIT"); !committed) {
    (void)db.exec("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return result;
}

util::Status writeDeliveries(const sqlite::Database& db, const QueuedAlert& alert) {
  TRY(auto del, sqlite::Statement::prepare(db, "DELETE FROM delivery WHERE alert_id = ?"));
  TRY_STATUS(del.bindInt64(1, alert.id));
  TRY_STATUS(runStep(del));
  TRY(auto ins, sqlite::Statement::prepare(db,
                                           "INSERT INTO delivery (alert_id, entry, server, state, attempts, next_ms,"
                                           " first_error, last_error) VALUES (?, ?, ?, ?, ?, 0, ?, ?)"));
  for (std::size_t i = 0; i < alert.deliveries.size(); ++i) {
    const Delivery& d = alert.deliveries[i];
    TRY_STATUS(ins.bindInt64(1, alert.id));
    TRY_STATUS(ins.bindInt64(2, static_cast<std::int64_t>(i)));
    TRY_STATUS(ins.bindText(3, d.server));
    TRY_STATUS(ins.bindInt64(4, static_cast<int>(d.state)));
    TRY_STATUS(ins.bindInt64(5, d.attempts));
    TRY_STATUS(bindOptionalText(ins, 6, d.firstError));
    TRY_STATUS(bindOptionalText(ins, 7, d.lastError));
    TRY_STATUS(runStep(ins));
    TRY_STATUS(ins.reset());
  }
  return {};
}

// A file from before messages were kept whole gets the column (NULL for its rows).
util::Status addMessageColumn(const sqlite::Database& db) {
  TRY(const bool current, sqlite::HasColumn(db, "alert", "message"));
  if (current) return {};
  return db.exec("ALTER TABLE alert ADD COLUMN message BLOB");
}

}  // namespace

struct Outbox::Impl {
  sqlite::Database db;
  std::string path;
  std::optional<util::FileId> file;
  bool inBatch = false;
};

Outbox::Outbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Outbox::~Outbox() = default;

util::Result<Outbox::Opened> Outbox::open(const std::string& path, const OtherTables& others) {
  const std::string schema = std::string(kSchema) + (others.schema != nullptr ? others.schema : "");
  auto upgrade = [&others](const sqlite::Database& db) -> util::Status {
    TRY_STATUS(addMessageColumn(db));
    return others.upgrade ? others.upgrade(db) : util::Status{};
  };
  TRY(sqlite::OwnFile own, sqlite::openOwnFile(path, kBusyTimeout, schema.c_str(), upgrade));
  Opened out;
  auto id = util::FileIdOf(path);
  out.outbox.reset(new Outbox(std::make_unique<Impl>(Impl{std::move(own.db), path, id ? *id : std::nullopt})));
  out.movedAsideTo = std::move(own.movedAsideTo);
  out.damage = std::move(own.damage);
  return out;
}

util::Result<std::unique_ptr<Outbox>> Outbox::openReadOnly(const std::string& path) {
  TRY(const std::optional<util::FileId> id, util::FileIdOf(path));
  if (!id) return std::unexpected(util::Error{"the outbox " + path + " is missing", ENOENT});
  TRY(sqlite::Database db, sqlite::Database::open(path, kBusyTimeout, sqlite::OpenMode::ReadOnly));
  return std::unique_ptr<Outbox>(new Outbox(std::make_unique<Impl>(Impl{std::move(db), path, id})));
}

const std::string& Outbox::path() const { return impl_->path; }

const sqlite::Database& Outbox::database() const { return impl_->db; }

bool Outbox::stillThere() const {
  const auto now = util::FileIdOf(impl_->path);
  // A path that can't be looked at is not proof that the file went.
  if (!now) return true;
  return *now && impl_->file && **now == *impl_->file;
}

util::Result<std::vector<StoredAlert>> Outbox::load() {
  const sqlite::Database& db = impl_->db;
  TRY(auto st, sqlite::Statement::prepare(db,
                                          "SELECT a.id, a.kind, a.queued_ms, a.subject, a.reported,"
                                          " CASE WHEN a.message IS NULL THEN a.body END, d.server, d.state,"
                                          " d.attempts, d.first_error, d.last_error"
                                          " FROM alert a LEFT JOIN delivery d ON d.alert_id = a.id"
                                          " ORDER BY a.id, d.entry"));
  std::vector<StoredAlert> out;
  for (;;) {
    TRY(const bool row, st.step());
    if (!row) break;
    const std::int64_t id = st.columnInt64(0);
    if (out.empty() || out.back().alert.id != id) {
      StoredAlert s;
      s.alert.id = id;
      s.alert.kind = static_cast<Alert::Kind>(st.columnInt64(1));
      s.alert.queuedMs = st.columnInt64(2);
      s.alert.subject = std::string(st.columnBytes(3));
      s.alert.reported = st.columnInt64(4) != 0;
      s.alert.stored = true;
      s.legacyBody = optionalText(st, 5);
      out.push_back(std::move(s));
    }
    if (st.columnIsNull(6)) continue;  // an alert queued for no server at all
    Delivery d;
    d.server = std::string(st.columnBytes(6));
    d.state = static_cast<Delivery::State>(st.columnInt64(7));
    d.attempts = static_cast<int>(st.columnInt64(8));
    d.firstError = optionalText(st, 9);
    d.lastError = optionalText(st, 10);
    out.back().alert.deliveries.push_back(std::move(d));
  }
  return out;
}

util::Result<std::optional<std::string>> Outbox::message(std::int64_t id) {
  TRY(auto st, sqlite::Statement::prepare(impl_->db, "SELECT message FROM alert WHERE id = ?"));
  TRY_STATUS(st.bindInt64(1, id));
  TRY(const bool row, st.step());
  if (!row || st.columnIsNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(st.columnBytes(0)));
}

util::Status Outbox::batch(const std::function<util::Status()>& changes, bool durable) {
  const sqlite::Database& db = impl_->db;
  // One transaction for many changes: the pages they share are written once, which is what
  // lets a write-back fit into the little room a full disk has left. It may hold new alerts,
  // so its commit is synced as an insert's is.
  if (durable) TRY_STATUS(db.exec("PRAGMA synchronous = FULL"));
  if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    if (durable) (void)db.exec("PRAGMA synchronous = NORMAL");
    return begun;
  }
  impl_->inBatch = true;
  util::Status done = changes();
  impl_->inBatch = false;
  if (done) done = db.exec("COMMIT");
  if (!done) (void)db.exec("ROLLBACK");
  if (durable) (void)db.exec("PRAGMA synchronous = NORMAL");
  return done;
}

util::Status Outbox::insert(const QueuedAlert& alert, std::string_view message) {
  const sqlite::Database& db = impl_->db;
  // The agent hears 200 once this returns: the alert must be on the disk by then. (A batch
  // is synced by its caller, and the level may not change inside a transaction.)
  if (!impl_->inBatch) TRY_STATUS(db.exec("PRAGMA synchronous = FULL"));
  const util::Status done = inTransaction(db, impl_->inBatch, [&]() -> util::Status {
    TRY(auto ins, sqlite::Statement::prepare(
                      db,
                      "INSERT OR REPLACE INTO alert (id, kind, queued_ms, subject, body, reported, message)"
                      " VALUES (?, ?, ?, ?, '', ?, ?)"));
    TRY_STATUS(ins.bindInt64(1, alert.id));
    TRY_STATUS(ins.bindInt64(2, static_cast<int>(alert.kind)));
    TRY_STATUS(ins.bindInt64(3, alert.queuedMs));
    TRY_STATUS(ins.bindText(4, alert.subject));
    TRY_STATUS(ins.bindInt64(5, alert.reported ? 1 : 0));
    TRY_STATUS(ins.bindText(6, message));
    TRY_STATUS(runStep(ins));
    return writeDeliveries(db, alert);
  });
  if (!impl_->inBatch) (void)db.exec("PRAGMA synchronous = NORMAL");
  return done;
}

util::Status Outbox::save(const QueuedAlert& alert) {
  const sqlite::Database& db = impl_->db;
  return inTransaction(db, impl_->inBatch, [&]() -> util::Status {
    TRY(auto rep, sqlite::Statement::prepare(db, "UPDATE alert SET reported = ? WHERE id = ?"));
    TRY_STATUS(rep.bindInt64(1, alert.reported ? 1 : 0));
    TRY_STATUS(rep.bindInt64(2, alert.id));
    TRY_STATUS(runStep(rep));
    return writeDeliveries(db, alert);
  });
}

util::Status Outbox::setMessage(std::int64_t id, std::string_view message) {
  TRY(auto st, sqlite::Statement::prepare(impl_->db, "UPDATE alert SET message = ?, body = '' WHERE id = ?"));
  TRY_STATUS(st.bindText(1, message));
  TRY_STATUS(st.bindInt64(2, id));
  return runStep(st);
}

util::Status Outbox::remove(std::int64_t id) {
  TRY(auto st, sqlite::Statement::prepare(impl_->db, "DELETE FROM alert WHERE id = ?"));
  TRY_STATUS(st.bindInt64(1, id));
  return runStep(st);
}

util::Status Outbox::removeUpTo(std::int64_t id) {
  TRY(auto st, sqlite::Statement::prepare(impl_->db, "DELETE FROM alert WHERE id <= ?"));
  TRY_STATUS(st.bindInt64(1, id));
  return runStep(st);
}

util::Status Outbox::sync() {
  // A checkpoint syncs the log of commits before it copies them into the file.
  return impl_->db.exec("PRAGMA wal_checkpoint(PASSIVE)");
}

}  // namespace mailer
