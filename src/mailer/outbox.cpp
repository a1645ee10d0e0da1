#include "mailer/outbox.h"

#include <fmt/format.h>

#include "moduledb/sqlite.h"
#include "util/sys.h"
#include "util/time.h"

namespace mailer {

namespace sqlite = moduledb::sqlite;

namespace {

// The default rollback journal with full syncs: a commit is on the disk before add()
// returns, and so before the agent hears 200.
constexpr const char* kSchema = R"sql(
PRAGMA synchronous = FULL;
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

// Runs fn inside one transaction; a failure rolls everything back.
template <class Fn>
auto inTransaction(const sqlite::Database& db, Fn&& fn) -> decltype(fn()) {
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

// Opens the file and makes sure it is a sound outbox; `damaged` tells whether a failure means
// the file itself is bad (and may be moved aside) rather than out of reach.
util::Result<sqlite::Database> openChecked(const std::string& path, bool& damaged) {
  damaged = false;
  TRY(sqlite::Database db, sqlite::Database::open(path, kBusyTimeout));
  auto fail = [&](util::Error e) -> util::Result<sqlite::Database> {
    damaged = db.damaged();
    return std::unexpected(std::move(e));
  };
  auto check = sqlite::Statement::prepare(db, "PRAGMA quick_check");
  if (!check) return fail(check.error());
  auto row = check->step();
  if (!row) return fail(row.error());
  if (*row && check->columnBytes(0) != "ok") {
    damaged = true;
    return util::Fail("quick_check: " + std::string(check->columnBytes(0)));
  }
  if (auto made = db.exec(kSchema); !made) return fail(made.error());
  return db;
}

}  // namespace

struct Outbox::Impl {
  sqlite::Database db;
};

Outbox::Outbox(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Outbox::~Outbox() = default;

util::Result<Outbox::Opened> Outbox::open(const std::string& path) {
  Opened out;
  bool damaged = false;
  auto db = openChecked(path, damaged);
  if (db) {
    out.outbox.reset(new Outbox(std::make_unique<Impl>(Impl{std::move(*db)})));
    return out;
  }
  if (!damaged) return std::unexpected(db.error());
  // Keep the bad file for whoever wants to look at it, and its journal with it: a hot
  // journal left at the old name would be played into the new file.
  const std::string aside = fmt::format("{}.damaged-{}", path, util::NowSeconds());
  TRY_STATUS(util::sys::Rename(path, aside));
  (void)util::sys::Rename(path + "-journal", aside + "-journal");
  out.movedAsideTo = aside;
  out.damage = db.error();
  TRY(sqlite::Database fresh, openChecked(path, damaged));
  out.outbox.reset(new Outbox(std::make_unique<Impl>(Impl{std::move(fresh)})));
  return out;
}

util::Result<std::int64_t> Outbox::add(const Alert& alert, const std::vector<std::string>& servers,
                                       std::int64_t nowMs) {
  std::lock_guard lock(mu_);
  const sqlite::Database& db = impl_->db;
  return inTransaction(db, [&]() -> util::Result<std::int64_t> {
    TRY(auto ins,
        sqlite::Statement::prepare(db, "INSERT INTO alert (kind, queued_ms, subject, body) VALUES (?, ?, ?, ?)"));
    TRY_STATUS(ins.bindInt64(1, static_cast<int>(alert.kind)));
    TRY_STATUS(ins.bindInt64(2, nowMs));
    TRY_STATUS(ins.bindText(3, alert.subject));
    TRY_STATUS(ins.bindText(4, alert.body));
    TRY_STATUS(runStep(ins));
    const std::int64_t id = db.lastInsertId();
    TRY(auto entry,
        sqlite::Statement::prepare(db, "INSERT INTO delivery (alert_id, entry, server, next_ms) VALUES (?, ?, ?, ?)"));
    for (std::size_t i = 0; i < servers.size(); ++i) {
      TRY_STATUS(entry.bindInt64(1, id));
      TRY_STATUS(entry.bindInt64(2, static_cast<std::int64_t>(i)));
      TRY_STATUS(entry.bindText(3, servers[i]));
      TRY_STATUS(entry.bindInt64(4, nowMs));
      TRY_STATUS(runStep(entry));
      TRY_STATUS(entry.reset());
    }
    return id;
  });
}

util::Result<std::vector<QueuedAlert>> Outbox::load() {
  std::lock_guard lock(mu_);
  const sqlite::Database& db = impl_->db;
  TRY(auto st, sqlite::Statement::prepare(db,
                                          "SELECT a.id, a.kind, a.queued_ms, a.subject, a.reported, d.entry, d.server,"
                                          " d.state, d.attempts, d.next_ms, d.first_error, d.last_error"
                                          " FROM alert a LEFT JOIN delivery d ON d.alert_id = a.id"
                                          " ORDER BY a.id, d.entry"));
  std::vector<QueuedAlert> out;
  for (;;) {
    TRY(const bool row, st.step());
    if (!row) break;
    const std::int64_t id = st.columnInt64(0);
    if (out.empty() || out.back().id != id) {
      QueuedAlert a;
      a.id = id;
      a.kind = static_cast<Alert::Kind>(st.columnInt64(1));
      a.queuedMs = st.columnInt64(2);
      a.subject = std::string(st.columnBytes(3));
      a.reported = st.columnInt64(4) != 0;
      out.push_back(std::move(a));
    }
    if (st.columnIsNull(5)) continue;  // an alert queued for no server at all
    Delivery d;
    d.entry = static_cast<int>(st.columnInt64(5));
    d.server = std::string(st.columnBytes(6));
    d.state = static_cast<Delivery::State>(st.columnInt64(7));
    d.attempts = static_cast<int>(st.columnInt64(8));
    d.nextMs = st.columnInt64(9);
    d.firstError = optionalText(st, 10);
    d.lastError = optionalText(st, 11);
    out.back().deliveries.push_back(std::move(d));
  }
  return out;
}

util::Result<std::vector<QueuedAlert>> Outbox::dropOldest(std::size_t keep) {
  TRY(const std::size_t queued, size());
  if (queued <= keep) return std::vector<QueuedAlert>{};
  // Read back first (one alert's rows are small without the body), then delete by id.
  TRY(std::vector<QueuedAlert> all, load());
  all.resize(queued - keep);
  std::lock_guard lock(mu_);
  const sqlite::Database& db = impl_->db;
  const util::Status deleted = inTransaction(db, [&]() -> util::Status {
    TRY(auto delAlert, sqlite::Statement::prepare(db, "DELETE FROM alert WHERE id = ?"));
    TRY(auto delRows, sqlite::Statement::prepare(db, "DELETE FROM delivery WHERE alert_id = ?"));
    for (const QueuedAlert& a : all) {
      TRY_STATUS(delAlert.bindInt64(1, a.id));
      TRY_STATUS(runStep(delAlert));
      TRY_STATUS(delAlert.reset());
      TRY_STATUS(delRows.bindInt64(1, a.id));
      TRY_STATUS(runStep(delRows));
      TRY_STATUS(delRows.reset());
    }
    return {};
  });
  if (!deleted) return std::unexpected(deleted.error());
  return all;
}

util::Result<std::string> Outbox::body(std::int64_t id) {
  std::lock_guard lock(mu_);
  TRY(auto st, sqlite::Statement::prepare(impl_->db, "SELECT body FROM alert WHERE id = ?"));
  TRY_STATUS(st.bindInt64(1, id));
  TRY(const bool row, st.step());
  if (!row) return util::Fail(fmt::format("outbox: no alert {}", id));
  return std::string(st.columnBytes(0));
}

util::Status Outbox::save(const QueuedAlert& alert) {
  std::lock_guard lock(mu_);
  const sqlite::Database& db = impl_->db;
  return inTransaction(db, [&]() -> util::Status {
    TRY(auto upd,
        sqlite::Statement::prepare(db,
                                   "UPDATE delivery SET state = ?, attempts = ?, next_ms = ?, first_error = ?,"
                                   " last_error = ? WHERE alert_id = ? AND entry = ?"));
    for (const Delivery& d : alert.deliveries) {
      TRY_STATUS(upd.bindInt64(1, static_cast<int>(d.state)));
      TRY_STATUS(upd.bindInt64(2, d.attempts));
      TRY_STATUS(upd.bindInt64(3, d.nextMs));
      TRY_STATUS(bindOptionalText(upd, 4, d.firstError));
      TRY_STATUS(bindOptionalText(upd, 5, d.lastError));
      TRY_STATUS(upd.bindInt64(6, alert.id));
      TRY_STATUS(upd.bindInt64(7, d.entry));
      TRY_STATUS(runStep(upd));
      TRY_STATUS(upd.reset());
    }
    TRY(auto rep, sqlite::Statement::prepare(db, "UPDATE alert SET reported = ? WHERE id = ?"));
    TRY_STATUS(rep.bindInt64(1, alert.reported ? 1 : 0));
    TRY_STATUS(rep.bindInt64(2, alert.id));
    return runStep(rep);
  });
}

util::Status Outbox::remove(std::int64_t id) {
  std::lock_guard lock(mu_);
  const sqlite::Database& db = impl_->db;
  return inTransaction(db, [&]() -> util::Status {
    TRY(auto delRows, sqlite::Statement::prepare(db, "DELETE FROM delivery WHERE alert_id = ?"));
    TRY_STATUS(delRows.bindInt64(1, id));
    TRY_STATUS(runStep(delRows));
    TRY(auto delAlert, sqlite::Statement::prepare(db, "DELETE FROM alert WHERE id = ?"));
    TRY_STATUS(delAlert.bindInt64(1, id));
    return runStep(delAlert);
  });
}

util::Result<std::size_t> Outbox::size() {
  std::lock_guard lock(mu_);
  TRY(auto st, sqlite::Statement::prepare(impl_->db, "SELECT count(*) FROM alert"));
  TRY(const bool row, st.step());
  if (!row) return 0;
  return static_cast<std::size_t>(st.columnInt64(0));
}

}  // namespace mailer
