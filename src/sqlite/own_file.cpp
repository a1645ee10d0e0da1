/*
 * Opens a database file through a fixed run of steps: integrity check, journal mode, schema, then
 * the caller's upgrade. The first failing step ends the run and closes the handle. Only a failure
 * judged as damage leads to a rename and one second run on an empty path; other errors go straight
 * back to the caller.
 */
#include "sqlite/own_file.h"

#include <fmt/format.h>

#include "util/sys.h"
#include "util/time.h"

namespace sqlite {

namespace {

// `damaged` tells whether a failure means the file itself is bad (and may be moved aside)
// rather than out of reach.
util::Result<Database> openChecked(const std::string& path, std::chrono::milliseconds busyTimeout, const char* schema,
                                   const std::function<util::Status(const Database&)>& upgrade, bool& damaged) {
  damaged = false;
  TRY(Database db, Database::open(path, busyTimeout));
  // Reads the connection's last error code, so call it before another statement runs on db. A flag
  // already set stays set.
  auto fail = [&](util::Error e) -> util::Result<Database> {
    damaged = damaged || db.damaged();
    return std::unexpected(std::move(e));
  };
  {
    // Finalised before the journal mode changes: an open statement holds a read transaction.
    auto check = Statement::prepare(db, "PRAGMA quick_check");
    if (!check) return fail(check.error());
    auto row = check->step();
    if (!row) return fail(row.error());
    if (*row && check->columnBytes(0) != "ok") {
      // quick_check reports damage as a row, not as an error code, so db.damaged() would miss it.
      damaged = true;
      return fail(util::Error{"quick_check: " + std::string(check->columnBytes(0))});
    }
  }
  if (auto wal = db.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"); !wal) return fail(wal.error());
  // Runs at every open, so the schema must accept tables that already exist.
  if (auto made = db.exec(schema); !made) return fail(made.error());
  if (upgrade) {
    if (auto done = upgrade(db); !done) return fail(done.error());
  }
  return db;
}

}  // namespace

util::Result<bool> HasColumn(const Database& db, std::string_view table, std::string_view column) {
  const std::string sql = "PRAGMA table_info(" + std::string(table) + ")";
  TRY(auto st, Statement::prepare(db, sql.c_str()));
  for (;;) {
    TRY(const bool row, st.step());
    // A table that does not exist gives no rows, and so false.
    if (!row) return false;
    if (st.columnBytes(1) == column) return true;
  }
}

util::Result<OwnFile> openOwnFile(const std::string& path, std::chrono::milliseconds busyTimeout, const char* schema,
                                  const std::function<util::Status(const Database&)>& upgrade) {
  bool damaged = false;
  auto db = openChecked(path, busyTimeout, schema, upgrade, damaged);
  if (db) return OwnFile{std::move(*db), std::nullopt, std::nullopt};
  if (!damaged) return std::unexpected(db.error());
  const std::string aside = fmt::format("{}.damaged-{}", path, util::NowSeconds());
  TRY_STATUS(util::sys::Rename(path, aside));
  // Journals may be absent, so failures are ignored. For x.db at time 100, x.db-wal becomes
  // x.db.damaged-100-wal.
  for (const char* journal : {"-journal", "-wal", "-shm"}) (void)util::sys::Rename(path + journal, aside + journal);
  // A second failure is returned with nothing more moved; db still holds the first error.
  TRY(Database fresh, openChecked(path, busyTimeout, schema, upgrade, damaged));
  return OwnFile{std::move(fresh), aside, db.error()};
}

}  // namespace sqlite
