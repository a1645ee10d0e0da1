/*
 * Drives the read side of Db against real SQLite files: rows go in through DbFile's own
 * connection, then Connect and GetConfig or GetServices bring them back as values or as an error.
 * Table-driven cases give each row set a fresh file, so nothing carries over between them. The
 * Connect tests cover files that are absent, empty or not a database; there Connect itself still
 * succeeds, and the failure shows at the first read or insert.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "moduledb/moduledb.h"
#include "moduledb/test_support.h"

namespace moduledb {
namespace {

using testing::DbFile;

::testing::AssertionResult Contains(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    // Stops at the first missing piece and prints the whole text with it, so a failed check shows
    // the real message.
    if (text.find(p) == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << text << "\" lacks \"" << p << "\"";
  }
  return ::testing::AssertionSuccess();
}

// Moves the Db out of the local result, so the caller owns it and the result can go away.
Db ConnectTo(const DbFile& file) {
  auto db = Connect(file.path());
  EXPECT_TRUE(db);
  return std::move(*db);
}

// One row set and the exact Config it must give: the comparison is on the whole value, so a
// missing or an extra key fails too.
struct ConfigCase {
  const char* name;
  const char* rows;  // VALUES list for (param, val); empty: no rows
  Config want;
};

TEST(GetConfig, ReadsEveryValueAsText) {
  // For reals the expected texts change form with the size of the number: 999999.0 stays "999999"
  // but 1234567.0 becomes "1.234567e+06", and 0.0001 stays as it is while 1e-05 keeps its
  // exponent. A whole real loses its fraction, so 100.0 gives "100". With a repeated param the
  // last row counts: 'a' is 'first', then 'second', and ends as "second".
  const std::vector<ConfigCase> cases = {
      {"empty table", "", {}},
      {"texts",
       "('monit_login', 'admin'), ('trelvik_port', '8443')",
       {{"monit_login", "admin"}, {"trelvik_port", "8443"}}},
      {"later row wins", "('a', 'first'), ('b', 'x'), ('a', 'second')", {{"a", "second"}, {"b", "x"}}},
      {"integers as digits",
       "('trelvik_port', 8443), ('neg', -5), ('zero', 0), ('big', 9223372036854775807), (42, 'integer key')",
       {{"trelvik_port", "8443"}, {"neg", "-5"}, {"zero", "0"}, {"big", "9223372036854775807"}, {"42", "integer key"}}},
      {"reals, shortest text",
       "('r1', 1e6), ('r2', 0.5), ('r3', 1e-05), ('r4', 123456.5), ('r5', 1234567.0), ('r6', 0.0001), "
       "('r7', 100.0), ('r8', -2.5), ('r9', 0.1), ('r10', 1.5e-7), ('r11', 999999.0), ('r12', 1e21)",
       {{"r1", "1e+06"},
        {"r2", "0.5"},
        {"r3", "1e-05"},
        {"r4", "123456.5"},
        {"r5", "1.234567e+06"},
        {"r6", "0.0001"},
        {"r7", "100"},
        {"r8", "-2.5"},
        {"r9", "0.1"},
        {"r10", "1.5e-07"},
        {"r11", "999999"},
        {"r12", "1e+21"}}},
      {"texts and blobs byte for byte",
       "('empty', ''), ('mail_servers', ' smtp1:25, smtp2 '), ('blob', x'68690a'), ('utf8', 'Grüße')",
       {{"empty", ""}, {"mail_servers", " smtp1:25, smtp2 "}, {"blob", "hi\n"}, {"utf8", "Grüße"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbFile file;
    // An empty list skips the INSERT, since VALUES with nothing after it is a syntax error. Exec
    // commits and closes its connection before the Db reads.
    if (*c.rows != '\0') file.Exec(std::string("INSERT INTO module_vardell_param (param, val) VALUES ") + c.rows);
    Db db = ConnectTo(file);
    auto config = db.GetConfig();
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(*config, c.want);
  }
}

// Shared by the config and the services failures; the number of columns in rows depends on the
// table the test inserts into.
struct FailCase {
  const char* rows;
  std::vector<std::string> parts;  // pieces the error text must hold
};

// Rows before and after the NULL are good, so the cases show that one bad value yields an error
// and not a shortened result. Column indexes count from 0: param is 0 and val is 1.
TEST(GetConfig, NullFailsTheWholeReadNamingTheColumn) {
  const std::vector<FailCase> cases = {
      {"('a', '1'), ('b', NULL), ('c', '3')", {"column index 1", "\"val\"", "NULL"}},
      {"('a', '1'), (NULL, '2')", {"column index 0", "\"param\"", "NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    DbFile file;
    file.Exec(std::string("INSERT INTO module_vardell_param (param, val) VALUES ") + c.rows);
    Db db = ConnectTo(file);
    auto config = db.GetConfig();
    ASSERT_FALSE(config);
    EXPECT_TRUE(Contains(config.error().text, c.parts));
  }
}

// The rows list the id first, but the wanted value is keyed by name and holds the id and label:
// (1, 'nginx', 'Web server') becomes nginx -> {1, "Web server"}.
struct ServicesCase {
  const char* name;
  const char* rows;  // VALUES list for (id, name, label)
  Services want;
};

TEST(GetServices, ReadsIdsThatAreDecimalDigits) {
  // SQLite integers are signed and end at 9223372036854775807, so the largest unsigned id,
  // 18446744073709551615, is inserted as quoted text.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<ServicesCase> cases = {
      {"empty table", "", {}},
      {"INTEGER, REAL and TEXT ids",
       "(1, 'nginx', 'Web server'), (5.0, 'mysqld', 'Database'), ('7', 'sshd', 'SSH')",
       {{"nginx", {1, "Web server"}}, {"mysqld", {5, "Database"}}, {"sshd", {7, "SSH"}}}},
      {"id range",
       "(0, 'zero', 'Z'), (9223372036854775807, 'big', 'B'), ('18446744073709551615', 'max', 'M')",
       {{"zero", {0, "Z"}}, {"big", {9223372036854775807u, "B"}}, {"max", {kMax, "M"}}}},
      {"later row wins",
       "(1, 'nginx', 'old'), (2, 'apache', 'A'), (3, 'nginx', 'new')",
       {{"nginx", {3, "new"}}, {"apache", {2, "A"}}}},
      {"names and labels as text",
       "(4, 12, ''), (6, 'host.example', 3.5)",
       {{"12", {4, ""}}, {"host.example", {6, "3.5"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbFile file;
    if (*c.rows != '\0')
      file.Exec(std::string("INSERT INTO module_vardell_service (id, name, label) VALUES ") + c.rows);
    Db db = ConnectTo(file);
    auto services = db.GetServices();
    ASSERT_TRUE(services) << services.error().text;
    EXPECT_EQ(*services, c.want);
  }
}

TEST(GetServices, BadRowFailsTheWholeReadNamingTheColumn) {
  // An id is judged by its text, which must be plain digits: 1e6 is a whole number but reads as
  // "1e+06" and fails, while 5.0 in the test above reads as "5" and passes. Signs, spaces and
  // empty text fail too, and 18446744073709551616 is one past the largest id. The first case
  // starts with a good row, which must not survive the bad one.
  const std::vector<FailCase> cases = {
      {"(1, 'ok', 'OK'), (-1, 'a', 'A')", {"column index 0", "\"id\"", "\"-1\""}},
      {"(2.5, 'a', 'A')", {"column index 0", "\"id\"", "\"2.5\""}},
      {"(1e6, 'a', 'A')", {"column index 0", "\"id\"", "\"1e+06\""}},
      {"(NULL, 'a', 'A')", {"column index 0", "\"id\"", "NULL"}},
      {"('x', 'a', 'A')", {"column index 0", "\"id\""}},
      {"(' 7', 'a', 'A')", {"column index 0", "\"id\""}},
      {"('+7', 'a', 'A')", {"column index 0", "\"id\""}},
      {"('', 'a', 'A')", {"column index 0", "\"id\""}},
      {"('18446744073709551616', 'a', 'A')", {"column index 0", "\"id\""}},
      {"(1, NULL, 'A')", {"column index 1", "\"name\"", "NULL"}},
      {"(1, 'a', NULL)", {"column index 2", "\"label\"", "NULL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    DbFile file;
    file.Exec(std::string("INSERT INTO module_vardell_service (id, name, label) VALUES ") + c.rows);
    Db db = ConnectTo(file);
    auto services = db.GetServices();
    ASSERT_FALSE(services);
    EXPECT_TRUE(Contains(services.error().text, c.parts));
  }
}

TEST(Connect, DatabaseWithoutTablesFailsTheFirstRead) {
  DbFile file(/*withSchema=*/false);
  // The returned connection is dropped at once; only the file it leaves behind matters here.
  DbFile::OpenAt(file.path());  // an empty database file, as the module makes one before its tables
  auto db = Connect(file.path());
  ASSERT_TRUE(db) << db.error().text;
  auto config = db->GetConfig();
  ASSERT_FALSE(config);
  // SQLite's error string, its message and the numeric code.
  EXPECT_TRUE(Contains(config.error().text, {"SQL logic error", "no such table: module_vardell_param", "(1)"}));
  auto services = db->GetServices();
  ASSERT_FALSE(services);
  EXPECT_TRUE(Contains(services.error().text, {"no such table: module_vardell_service", "(1)"}));
}

// The database is the module's, in the panel's folder: no read or insert ever creates it (nor
// its folder or a journal), and the error names the path.
TEST(Connect, MissingFileOrFolderIsNeverCreatedAndTheErrorNamesThePath) {
  struct Case {
    const char* name;
    const char* path;     // under the temporary folder
    const char* missing;  // what the error says is missing, after the path
  };
  const std::vector<Case> cases = {
      {"file", "vardell.sqlite3", " is missing"},
      {"folder", "vardell/vardell.sqlite3", " is missing: no folder "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the schema DbFile opens no connection, so the temporary folder starts empty, which
    // the last check in this loop relies on.
    DbFile file(/*withSchema=*/false);
    const std::string path = file.dir().File(c.path);
    auto db = Connect(path);
    ASSERT_TRUE(db) << db.error().text;
    // Only the start of the error is compared. In the folder case the wanted text ends after "no
    // folder ", so whatever follows it is left open.
    const std::string want = "the database file " + path + c.missing;

    auto config = db->GetConfig();
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().text.starts_with(want)) << config.error().text;
    auto services = db->GetServices();
    ASSERT_FALSE(services);
    EXPECT_TRUE(services.error().text.starts_with(want)) << services.error().text;
    // An insert must fail the same way as the reads, since it too could otherwise create the file.
    auto saved = db->SaveSysStatEvent({1, names::kCpuUsage, 1.0f, std::nullopt});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text.starts_with(want)) << saved.error().text;
    // Looks at the parent folder, so a new database, a journal or the "vardell" subfolder would
    // each be noticed.
    EXPECT_TRUE(std::filesystem::is_empty(file.dir().path()));
  }
}

TEST(Connect, FileThatCannotBeOpenedFailsWithItsPath) {
  // A folder where the file should be: there is something at the path, but no database.
  DbFile file(/*withSchema=*/false);
  // Something exists at the path, so the error is SQLite's own code 14 (SQLITE_CANTOPEN) behind
  // "open <path>: ", not the "is missing" text of the test above.
  std::filesystem::create_directory(file.path());
  auto db = Connect(file.path());
  ASSERT_TRUE(db) << db.error().text;
  auto config = db->GetConfig();
  ASSERT_FALSE(config);
  EXPECT_TRUE(Contains(config.error().text, {"open " + file.path() + ": ", "unable to open database file", "(14)"}));
}

}  // namespace
}  // namespace moduledb
