// Helpers shared by the module database tests.
//
// Sql / Null / Blob — one column value as SQLite stored it, storage class included.
// DbFile            — a database file in a fresh temporary directory, with the module's five
//                     tables (or none); Exec() runs statements, Query() reads rows back, both
//                     through a connection of its own. MakeAt() and QueryAt() do the same for
//                     another file: a new database put in place, an old one kept by a link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "records/records.h"
#include "sqlite/sqlite.h"
#include "support/files.h"
#include "support/records.h"
#include "support/temp_dir.h"

namespace moduledb::testing {

struct Null {
  bool operator==(const Null&) const = default;
};
inline void PrintTo(const Null&, std::ostream* os) { *os << "NULL"; }

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
inline void PrintTo(const Blob& b, std::ostream* os) { *os << "BLOB " << ::testing::PrintToString(b.bytes); }

using Sql = std::variant<Null, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Sql>;
using Rows = std::vector<Row>;

inline std::string SchemaPath() { return test_support::FixturePath("schema.sql"); }

class DbFile {
 public:
  // withSchema: create the module's tables from the schema fixture; baseDir: where the
  // temporary directory goes (default $TMPDIR or /tmp).
  explicit DbFile(bool withSchema = true, std::string baseDir = {})
      : dir_(std::move(baseDir)), path_(dir_.File("vardell.sqlite3")) {
    if (withSchema) ExecScript(test_support::ReadFile(SchemaPath()));
  }

  // A new database file at `path` with the module's tables, as the module makes one.
  static void MakeAt(const std::string& path) { ExecScript(OpenAt(path), test_support::ReadFile(SchemaPath())); }

  const std::string& path() const { return path_; }
  const test_support::TempDir& dir() const { return dir_; }

  // A connection of the test's own, as another process of the panel would hold one.
  sqlite::Database Open(std::chrono::milliseconds busyTimeout = std::chrono::seconds(10)) const {
    return OpenAt(path_, busyTimeout);
  }

  static sqlite::Database OpenAt(const std::string& path,
                                 std::chrono::milliseconds busyTimeout = std::chrono::seconds(10)) {
    auto conn = sqlite::Database::open(path, busyTimeout);
    if (!conn) {
      // Nothing can go on without the file; there is no connection to hand back.
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), conn.error().text.c_str());
      std::abort();
    }
    return std::move(*conn);
  }

  // Runs statements separated by ";" (no ";" inside them); "--" comment lines are dropped.
  void ExecScript(const std::string& script) const { ExecScript(Open(), script); }

  static void ExecScript(const sqlite::Database& conn, const std::string& script) {
    std::string text;
    std::size_t pos = 0;
    while (pos < script.size()) {
      std::size_t end = script.find('\n', pos);
      if (end == std::string::npos) end = script.size();
      const std::string line = script.substr(pos, end - pos);
      if (line.rfind("--", 0) != 0) text += line + "\n";
      pos = end + 1;
    }
    // One transaction: one sync of the file instead of one per statement.
    Exec(conn, "BEGIN");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string::npos) end = text.size();
      const std::string stmt = text.substr(start, end - start);
      if (stmt.find_first_not_of(" \t\r\n") != std::string::npos) Exec(conn, stmt);
      start = end + 1;
    }
    Exec(conn, "COMMIT");
  }

  void Exec(const std::string& stmt) const { Exec(Open(), stmt); }

  static void Exec(const sqlite::Database& conn, const std::string& stmt) {
    auto st = sqlite::Statement::prepare(conn, stmt.c_str());
    ASSERT_TRUE(st) << stmt << ": " << st.error().text;
    auto done = st->step();
    ASSERT_TRUE(done) << stmt << ": " << done.error().text;
  }

  // The rows of a query of `columns` columns, values with their storage class.
  Rows Query(const std::string& query, int columns) const { return QueryAt(path_, query, columns); }

  static Rows QueryAt(const std::string& path, const std::string& query, int columns) {
    const sqlite::Database conn = OpenAt(path);
    Rows rows;
    auto st = sqlite::Statement::prepare(conn, query.c_str());
    if (!st) {
      ADD_FAILURE() << query << ": " << st.error().text;
      return rows;
    }
    for (;;) {
      auto more = st->step();
      if (!more) {
        ADD_FAILURE() << query << ": " << more.error().text;
        break;
      }
      if (!*more) break;
      Row row;
      for (int c = 0; c < columns; ++c) {
        switch (st->columnType(c)) {
          case SQLITE_NULL: row.emplace_back(Null{}); break;
          case SQLITE_INTEGER: row.emplace_back(st->columnInt64(c)); break;
          case SQLITE_FLOAT: row.emplace_back(st->columnDouble(c)); break;
          case SQLITE_TEXT: row.emplace_back(std::string(st->columnBytes(c))); break;
          default: row.emplace_back(Blob{std::string(st->columnBytes(c))}); break;
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::int64_t Count(const std::string& table) const {
    const Rows rows = Query("SELECT count(*) FROM " + table, 1);
    return rows.size() == 1 ? std::get<std::int64_t>(rows[0][0]) : -1;
  }

 private:
  test_support::TempDir dir_;
  std::string path_;
};

}  // namespace moduledb::testing
