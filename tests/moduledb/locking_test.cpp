// Locks held by other connections, as the panel's own processes hold them, and many
// report handlers inserting at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "moduledb/moduledb.h"
#include "moduledb/test_support.h"

namespace moduledb {
namespace {

using namespace std::chrono_literals;
using testing::DbFile;
using testing::Rows;
using I = std::int64_t;

constexpr std::uint64_t kT = 1797236961;

// Another connection that takes a lock by running `statements` (a BEGIN and what follows)
// and holds it until ReleaseAfter() lets it go or the object ends.
class LockHolder {
 public:
  LockHolder(const DbFile& file, const std::vector<std::string>& statements) : conn_(file.Open()) {
    for (const auto& s : statements) DbFile::Exec(conn_, s);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() {
    if (releaser_.joinable()) releaser_.join();
    if (!released_) DbFile::Exec(conn_, "COMMIT");
  }

  // Commits after `after` on a thread of its own.
  void ReleaseAfter(std::chrono::milliseconds after) {
    released_ = true;
    releaser_ = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      DbFile::Exec(conn_, "COMMIT");
    });
  }

 private:
  sqlite::Database conn_;
  std::thread releaser_;
  bool released_ = false;
};

struct LockCase {
  const char* name;
  std::vector<std::string> statements;
};

// The panel's writers and readers hold locks for moments; an insert that meets one waits
// for it instead of failing with "database is locked" and losing its row.
TEST(BusyTimeout, InsertWaitsForALockHeldByAnotherConnection) {
  const std::vector<LockCase> cases = {
      {"write lock",
       {"BEGIN IMMEDIATE", "INSERT INTO module_vardell_sys_stat (time, type, value) VALUES (1, 'PANEL', 0)"}},
      {"read lock", {"BEGIN", "SELECT count(*) FROM module_vardell_sys_stat"}},
      {"exclusive lock", {"BEGIN EXCLUSIVE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbFile file;
    auto db = Connect(file.path());
    ASSERT_TRUE(db);
    LockHolder holder(file, c.statements);
    holder.ReleaseAfter(300ms);
    auto saved = db->SaveSysStatEvent({kT, names::kCpuUsage, 12.5f, std::nullopt});
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(file.Query("SELECT time, type FROM module_vardell_sys_stat WHERE type = 'CPU_USAGE'", 2),
              Rows({{I(kT), std::string("CPU_USAGE")}}));
  }
}

TEST(BusyTimeout, ReadsWaitForAnExclusiveLock) {
  DbFile file;
  file.Exec("INSERT INTO module_vardell_param (param, val) VALUES ('trelvik_port', '8443')");
  file.Exec("INSERT INTO module_vardell_service (id, name, label) VALUES (1, 'nginx', 'Web')");
  auto db = Connect(file.path());
  ASSERT_TRUE(db);
  {
    LockHolder holder(file, {"BEGIN EXCLUSIVE"});
    holder.ReleaseAfter(300ms);
    auto config = db->GetConfig();
    ASSERT_TRUE(config) << config.error().text;
    EXPECT_EQ(*config, Config({{"trelvik_port", "8443"}}));
  }
  LockHolder holder(file, {"BEGIN EXCLUSIVE"});
  holder.ReleaseAfter(300ms);
  auto services = db->GetServices();
  ASSERT_TRUE(services) << services.error().text;
  EXPECT_EQ(services->size(), 1u);
}

TEST(BusyTimeout, IsBoundedAndThenReportsSqlitesBusyError) {
  DbFile file;
  file.Exec("INSERT INTO module_vardell_param (param, val) VALUES ('trelvik_port', '8443')");
  auto db = Connect(file.path(), 50ms);
  ASSERT_TRUE(db);
  // The first read loads the schema, so the next one meets the lock while stepping.
  ASSERT_TRUE(db->GetConfig());

  LockHolder holder(file, {"BEGIN EXCLUSIVE"});
  auto saved = db->SaveSysStatEvent({kT, names::kCpuUsage, 1.0f, std::nullopt});
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text.find("database is locked"), std::string::npos) << saved.error().text;
  EXPECT_NE(saved.error().text.find("(5)"), std::string::npos) << saved.error().text;

  // A read cut short by the lock is an error, not a table that looks empty.
  auto config = db->GetConfig();
  ASSERT_FALSE(config) << "got " << config->size() << " entries";
  EXPECT_NE(config.error().text.find("database is locked"), std::string::npos) << config.error().text;
}

TEST(Concurrency, ManyThreadsInsertThroughOneDbAndEveryRowArrivesOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // Every insert is a commit of its own, synced to disk; on a memory filesystem the
  // 400 commits do not depend on how busy the disk is.
  const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
  DbFile file(/*withSchema=*/true, shm ? "/dev/shm" : "");
  auto db = Connect(file.path());
  ASSERT_TRUE(db);

  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Db& handle = *db;
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint64_t time = kT + static_cast<std::uint64_t>(t * kPerThread + i);
        const bool ok = i % 3 == 0   ? bool(handle.SaveServiceEvent({time, 1, names::kNonwork, "s"}))
                        : i % 3 == 1 ? bool(handle.SaveDiskEvent({time, names::kRateExcess, "/dev/sda1", "/", 1, 1,
                                                                  std::nullopt, std::nullopt}))
                                     : bool(handle.SaveSysStatEvent({time, names::kCpuUsage, 1.5f, 2}));
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  std::multiset<I> times;
  for (const char* table : {"module_vardell_service_event", "module_vardell_disk_event", "module_vardell_sys_stat"}) {
    for (const auto& row : file.Query(std::string("SELECT time FROM ") + table, 1)) {
      times.insert(std::get<I>(row[0]));
    }
  }
  std::multiset<I> want;
  for (int n = 0; n < kThreads * kPerThread; ++n) want.insert(static_cast<I>(kT) + n);
  EXPECT_TRUE(times == want) << times.size() << " rows for " << want.size() << " inserts";
}

}  // namespace
}  // namespace moduledb
