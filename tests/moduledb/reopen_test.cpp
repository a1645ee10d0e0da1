// The panel puts a new database file in place while the collector runs: the inserts follow
// the file at the path, and never make one where the module has none.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "moduledb/moduledb.h"
#include "moduledb/test_support.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "util/log.h"

namespace moduledb {
namespace {

using namespace std::string_literals;
using test_support::LogCapture;
using testing::DbFile;
using testing::Rows;
using I = std::int64_t;

constexpr std::uint64_t kT = 1797236961;
const char* kSamples = "SELECT time FROM module_vardell_sys_stat ORDER BY row_id";

util::Status Sample(Db& db, std::uint64_t time) { return db.SaveSysStatEvent({time, names::kCpuUsage, 1.5f, {}}); }

std::string Reopened(const DbFile& file) {
  return "level=INFO msg=\"Reopened the module database\" path=" + file.path();
}

struct Replacement {
  const char* name;
  void (*replace)(const DbFile& file, const std::string& next);
};

TEST(Reopen, RowsFollowTheFileNowAtThePath) {
  const std::vector<Replacement> cases = {
      {"renamed over",
       [](const DbFile& file, const std::string& next) {
         DbFile::MakeAt(next);
         ASSERT_EQ(::rename(next.c_str(), file.path().c_str()), 0);
       }},
      {"deleted, then a new file renamed in",
       [](const DbFile& file, const std::string& next) {
         ASSERT_EQ(::unlink(file.path().c_str()), 0);
         DbFile::MakeAt(next);
         ASSERT_EQ(::rename(next.c_str(), file.path().c_str()), 0);
       }},
      {"deleted, then made again at the path",
       [](const DbFile& file, const std::string&) {
         ASSERT_EQ(::unlink(file.path().c_str()), 0);
         DbFile::MakeAt(file.path());
       }},
  };
  for (const Replacement& c : cases) {
    SCOPED_TRACE(c.name);
    DbFile file;
    const std::string old = file.dir().File("old.sqlite3");
    auto db = Connect(file.path());
    ASSERT_TRUE(db);
    LogCapture log;
    ASSERT_TRUE(Sample(*db, kT));
    // The old file stays reachable through a second name, to see what it got.
    ASSERT_EQ(::link(file.path().c_str(), old.c_str()), 0);

    c.replace(file, file.dir().File("next.sqlite3"));
    auto stored = Sample(*db, kT + 1);
    ASSERT_TRUE(stored) << stored.error().text;
    ASSERT_TRUE(Sample(*db, kT + 2));

    EXPECT_EQ(file.Query(kSamples, 1), Rows({{I(kT + 1)}, {I(kT + 2)}}));
    EXPECT_EQ(DbFile::QueryAt(old, kSamples, 1), Rows({{I(kT)}}));
    // One reopen, at the first insert after the change; none while the file stays.
    EXPECT_EQ(log.Lines(), std::vector<std::string>({Reopened(file)}));
  }
}

TEST(Reopen, NoFileAtThePathFailsEveryInsertAndCreatesNone) {
  DbFile file;
  auto db = Connect(file.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->GetConfig());  // the first open, as at start-up
  LogCapture log;
  ASSERT_EQ(::unlink(file.path().c_str()), 0);

  for (std::uint64_t t : {kT, kT + 1}) {
    auto stored = Sample(*db, t);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text, "the database file " + file.path() + " is missing");
    // Neither the database nor a journal: the module makes its file, with its tables.
    EXPECT_TRUE(std::filesystem::is_empty(file.dir().path()));
  }

  // Put back: the next insert takes it up.
  const std::string next = file.dir().File("next.sqlite3");
  DbFile::MakeAt(next);
  ASSERT_EQ(::rename(next.c_str(), file.path().c_str()), 0);
  ASSERT_TRUE(Sample(*db, kT + 2));
  EXPECT_EQ(file.Query(kSamples, 1), Rows({{I(kT + 2)}}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>({Reopened(file)}));
}

TEST(Reopen, FileMadeWithoutTheTablesFailsUntilTheyAreThere) {
  // The module may put its file in place before it has made its tables: the insert fails
  // on that file, and the next one after the tables exist succeeds without a new reopen.
  DbFile file;
  auto db = Connect(file.path());
  ASSERT_TRUE(db);
  ASSERT_TRUE(Sample(*db, kT));
  LogCapture log;
  const std::string next = file.dir().File("next.sqlite3");
  DbFile::OpenAt(next);  // an empty database file
  ASSERT_EQ(::rename(next.c_str(), file.path().c_str()), 0);

  auto stored = Sample(*db, kT + 1);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().text.find("no such table: module_vardell_sys_stat"), std::string::npos)
      << stored.error().text;
  file.ExecScript(test_support::ReadFile(testing::SchemaPath()));
  ASSERT_TRUE(Sample(*db, kT + 2));
  EXPECT_EQ(file.Query(kSamples, 1), Rows({{I(kT + 2)}}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>({Reopened(file)}));
}

}  // namespace
}  // namespace moduledb
