#include "sqlite/sqlite.h"

#include <fmt/format.h>

namespace sqlite {

util::Error errorFor(sqlite3* db, int rc) {
  const std::string str = sqlite3_errstr(rc);
  const char* raw = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  const std::string msg = raw != nullptr ? raw : str;
  if (msg == str) return util::Error{fmt::format("{} ({})", str, rc)};
  return util::Error{fmt::format("{}: {} ({})", str, msg, rc)};
}

util::Result<Database> Database::open(const std::string& path, std::chrono::milliseconds busyTimeout, OpenMode mode) {
  sqlite3* db = nullptr;
  int flags = (mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_FULLMUTEX;
  if (mode == OpenMode::CreateIfMissing) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    util::Error err = errorFor(db, rc);
    sqlite3_close(db);  // a handle is returned even on failure and must be released
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // Without a busy timeout a statement that meets a lock held for a moment by the
  // panel's own readers fails at once, and the event it carries is lost for good.
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
  return Database(db);
}

bool Database::fileMoved() const {
  // SQLite checks at the start of every write transaction that its path still names the
  // file it has open; a failed check leaves this code on the connection.
  return sqlite3_extended_errcode(db_) == SQLITE_READONLY_DBMOVED;
}

bool Database::damaged() const {
  const int rc = sqlite3_errcode(db_);
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

util::Status Database::exec(const char* sql) const {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(errorFor(db_, rc));
  return {};
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

util::Result<Statement> Statement::prepare(const Database& conn, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn.get(), sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(errorFor(conn.get(), rc));
  }
  return Statement(conn.get(), stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

util::Status Statement::check(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(errorFor(db_, rc));
}

util::Status Statement::bindInt64(int pos, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, pos, v)); }
util::Status Statement::bindDouble(int pos, double v) { return check(sqlite3_bind_double(stmt_, pos, v)); }
util::Status Statement::bindNull(int pos) { return check(sqlite3_bind_null(stmt_, pos)); }
util::Status Statement::bindText(int pos, std::string_view v) {
  // A non-null pointer even for empty text, so that "" stays TEXT and never becomes NULL.
  static const char kEmpty[] = "";
  const char* data = v.empty() ? kEmpty : v.data();
  return check(sqlite3_bind_text64(stmt_, pos, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

util::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(errorFor(db_, rc));
}

util::Status Statement::reset() {
  // sqlite3_reset repeats the last step's failure, which the caller has already seen.
  sqlite3_reset(stmt_);
  return check(sqlite3_clear_bindings(stmt_));
}

std::string_view Statement::columnName(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name != nullptr ? name : "";
}

std::string_view Statement::columnBytes(int col) const {
  // sqlite3_column_blob before sqlite3_column_bytes: the documented safe order.
  const void* data = sqlite3_column_blob(stmt_, col);
  const int n = sqlite3_column_bytes(stmt_, col);
  if (data == nullptr || n <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(n)};
}

}  // namespace sqlite
