// The one wrapper around the SQLite C API.
//
// Database    — an open database handle (read-write, created if missing unless told to take
//               only an existing file, or read-only on an existing file; serialized mode,
//               extended result codes, a busy timeout); closed on destruction. fileMoved() tells whether its last
//               failed call found the file renamed over or deleted under it, damaged() whether it found the file
//               corrupt or not a database at all. exec() runs statements that take no parameters and give no rows.
// Statement   — a prepared statement, run again after reset(); finalised on destruction.
// errorFor()  — the error text of a failed call: SQLite's error string, its message where
//               that differs, and the numeric result code.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace sqlite {

util::Error errorFor(sqlite3* db, int rc);

enum class OpenMode { CreateIfMissing, ExistingOnly, ReadOnly };

class Database {
 public:
  static util::Result<Database> open(const std::string& path, std::chrono::milliseconds busyTimeout,
                                     OpenMode mode = OpenMode::CreateIfMissing);
  Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Database& operator=(Database&&) = delete;
  Database(const Database&) = delete;
  ~Database();

  sqlite3* get() const { return db_; }
  bool fileMoved() const;
  bool damaged() const;
  util::Status exec(const char* sql) const;
  std::int64_t lastInsertId() const { return sqlite3_last_insert_rowid(db_); }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

class Statement {
 public:
  static util::Result<Statement> prepare(const Database& conn, const char* sql);
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  util::Status bindInt64(int pos, std::int64_t v);
  util::Status bindDouble(int pos, double v);
  util::Status bindText(int pos, std::string_view v);
  util::Status bindNull(int pos);

  // true: a row is ready; false: done.
  util::Result<bool> step();
  // Ready to run again with new bindings.
  util::Status reset();

  int columnType(int col) const { return sqlite3_column_type(stmt_, col); }
  bool columnIsNull(int col) const { return columnType(col) == SQLITE_NULL; }
  std::string_view columnName(int col) const;
  std::int64_t columnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double columnDouble(int col) const { return sqlite3_column_double(stmt_, col); }
  std::string_view columnBytes(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  util::Status check(int rc);
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace sqlite
