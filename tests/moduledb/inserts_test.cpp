/*
 * Checks what the three save calls of Db leave in SQLite. Each test creates a DbFile, connects a
 * Db to it, saves events and then reads the tables back with plain SQL through the DbFile, so the
 * expected cells are compared with stored values and not with what Db reports. Cells are typed,
 * which lets the tests tell NULL from zero or empty text and an integer from a float. The later
 * tests cover refused times and a missing table.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "moduledb/moduledb.h"
#include "moduledb/test_support.h"

namespace moduledb {
namespace {

using namespace std::string_literals;
using testing::Blob;
using testing::DbFile;
using testing::Null;
using testing::Row;
using testing::Rows;
using I = std::int64_t;

constexpr std::uint64_t kT = 1797236961;  // 2026-12-14 08:29:21 UTC
// The first value a signed 64-bit column cannot hold; kHighBit - 1 equals kI64Max.
constexpr std::uint64_t kHighBit = std::uint64_t{1} << 63;
constexpr I kI64Max = std::numeric_limits<I>::max();
constexpr I kI64Min = std::numeric_limits<I>::min();

// Sorting by row_id lets the expected rows be listed in the order of the saves.
const char* kServiceEventRow = "SELECT time, service_id, name FROM module_vardell_service_event ORDER BY row_id";
// Device comes before name here, while the DiskEvent initializers below give name first, so an
// event and its expected row differ in order.
const char* kDiskEventRow =
    "SELECT time, device, name, mount_point, fs_size, used_size, inodes_num, used_inodes FROM module_vardell_disk_event "
    "ORDER BY row_id";
const char* kSysStatRow = "SELECT time, type, value, service_id FROM module_vardell_sys_stat ORDER BY row_id";

Db ConnectTo(const DbFile& file) {
  auto db = Connect(file.path());
  EXPECT_TRUE(db);
  return std::move(*db);
}

TEST(SaveServiceEvent, StoresThreeColumnsAndNotTheServiceName) {
  DbFile file;
  Db db = ConnectTo(file);
  ASSERT_TRUE(db.SaveServiceEvent({kT, 12, names::kNonwork, "Web server"}));
  ASSERT_TRUE(db.SaveServiceEvent({kT + 1, 12, names::kRecoverWork, "Web server"}));
  // Zero and the largest signed id are the edges that need no reinterpretation. The id after them
  // has all 64 bits set, which reads back as -1 in two's complement.
  ASSERT_TRUE(db.SaveServiceEvent({0, kI64Max, names::kTimeout, ""}));
  // An id keeps its bits even above the signed range.
  ASSERT_TRUE(db.SaveServiceEvent({kT, std::numeric_limits<std::uint64_t>::max(), names::kTimeout, "x"}));
  EXPECT_EQ(file.Query(kServiceEventRow, 3), Rows({{I(kT), I(12), "NONWORK"s},
                                                   {I(kT + 1), I(12), "RECOVER_WORK"s},
                                                   {I(0), kI64Max, "TIMEOUT"s},
                                                   {I(kT), I(-1), "TIMEOUT"s}}));
  // The table's every column, its own key included: the label is nowhere.
  for (const Row& row : file.Query("SELECT * FROM module_vardell_service_event", 4)) {
    // Compares whole cells, so it would catch the label stored as a column of its own, but not as
    // part of a longer text.
    for (const auto& cell : row) EXPECT_NE(cell, testing::Sql("Web server"s));
  }
}

struct DiskCase {
  const char* name;
  DiskEvent event;
  Row want;
};

TEST(SaveDiskEvent, StoresEightColumnsWithNullForAbsentOptionals) {
  // An absent optional must become NULL, while a present 0 or empty text must stay a value; "some
  // sizes" mixes both in one row. The label in the last case holds a byte that is not valid UTF-8
  // and an embedded zero byte, and the s suffix keeps what follows the zero. Its literal is split
  // after \xa9 because the next letter, e, is a hex digit and would be taken into the escape.
  const std::vector<DiskCase> cases = {
      {"all fields",
       {kT, names::kRateExcess, "/dev/sda1", "/home", 1000, 900, 65536, 1000},
       {I(kT), "/dev/sda1"s, "RATE_EXCESS"s, "/home"s, I(1000), I(900), I(65536), I(1000)}},
      {"no mount point, no sizes",
       {kT, names::kUnmounted, "/dev/sdb1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {I(kT), "/dev/sdb1"s, "UNMOUNTED"s, Null{}, Null{}, Null{}, Null{}, Null{}}},
      {"some sizes",
       {kT, names::kMounted, "/dev/sdc", "/mnt", std::nullopt, 5, std::nullopt, 0},
       {I(kT), "/dev/sdc"s, "MOUNTED"s, "/mnt"s, Null{}, I(5), Null{}, I(0)}},
      {"empty texts stay TEXT",
       {kT, DiskEventName(""), "", "", 0, 0, 0, 0},
       {I(kT), ""s, ""s, ""s, I(0), I(0), I(0), I(0)}},
      {"extreme sizes",
       {kT, names::kBackToNormal, "/dev/sda1", "/", kI64Max, kI64Min, -1, 0},
       {I(kT), "/dev/sda1"s, "BACK_TO_NORMAL"s, "/"s, kI64Max, kI64Min, I(-1), I(0)}},
      {"bytes as they are",
       {kT, names::kRateExcess,
        "/dev/disk/by-label/donn\xc3\xa9"
        "es\xe9\0x"s,
        "/m\tnt"s, 1, 1, 1, 1},
       {I(kT),
        "/dev/disk/by-label/donn\xc3\xa9"
        "es\xe9\0x"s,
        "RATE_EXCESS"s, "/m\tnt"s, I(1), I(1), I(1), I(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database for each case, so the query must return exactly the one row just saved.
    DbFile file;
    Db db = ConnectTo(file);
    auto saved = db.SaveDiskEvent(c.event);
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(file.Query(kDiskEventRow, 8), Rows({c.want}));
  }
}

TEST(SaveSysStatEvent, StoresTheExactWideningOfTheFloat) {
  DbFile file;
  Db db = ConnectTo(file);
  // Every float has an exact double, so the stored value can be compared for equality. 0.1f is not
  // the double 0.1 but 0.10000000149011612, and a detour through short decimal text would lose
  // that. The smallest denormal must not turn into zero on the way, nor the largest float into
  // infinity.
  const std::vector<SysStatEvent> events = {
      {kT, names::kCpuUsage, 0.1f, std::nullopt},
      {kT, names::kMainmemUsage, 37.5f, 7},
      {kT, names::kCpuUsage, 0.0f, 3},
      {kT, names::kMainmemUsage, 16777217.0f, std::nullopt},  // rounds to 2^24 as a float
      {kT, names::kMainmemUsage, std::numeric_limits<float>::max(), std::nullopt},
      {kT, names::kCpuUsage, std::numeric_limits<float>::denorm_min(), std::nullopt},
      {kT, names::kCpuUsage, -12.25f, std::nullopt},
  };
  for (const auto& e : events) {
    auto saved = db.SaveSysStatEvent(e);
    ASSERT_TRUE(saved) << saved.error().text;
  }
  EXPECT_EQ(file.Query(kSysStatRow, 4), Rows({
                                            {I(kT), "CPU_USAGE"s, 0.10000000149011612, Null{}},
                                            {I(kT), "MAINMEM_USAGE"s, 37.5, I(7)},
                                            {I(kT), "CPU_USAGE"s, 0.0, I(3)},
                                            {I(kT), "MAINMEM_USAGE"s, 16777216.0, Null{}},
                                            {I(kT), "MAINMEM_USAGE"s, 3.4028234663852886e+38, Null{}},
                                            {I(kT), "CPU_USAGE"s, 1.401298464324817e-45, Null{}},
                                            {I(kT), "CPU_USAGE"s, -12.25, Null{}},
                                        }));
}

// Unlike a service id, which keeps its bits and may turn negative, a time above the signed range
// must be rejected by all three calls.
TEST(Inserts, TimeFromTwoToTheSixtyThreeOnIsRefusedAndNothingIsWritten) {
  DbFile file;
  Db db = ConnectTo(file);
  // The lowest refused value, its neighbour and the value with all bits set, which would be stored
  // as -1 if it were cast.
  for (const std::uint64_t t : {kHighBit, kHighBit + 1, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(db.SaveServiceEvent({t, 1, names::kNonwork, "s"}));
    EXPECT_FALSE(db.SaveDiskEvent({t, names::kRateExcess, "/dev/sda1", "/", 1, 1, 1, 1}));
    EXPECT_FALSE(db.SaveSysStatEvent({t, names::kCpuUsage, 1.0f, 1}));
  }
  // Counting after all the refused saves shows that none of them left a partial or wrapped row.
  EXPECT_EQ(file.Count("module_vardell_service_event"), 0);
  EXPECT_EQ(file.Count("module_vardell_disk_event"), 0);
  EXPECT_EQ(file.Count("module_vardell_sys_stat"), 0);

  // The largest time that fits is stored.
  const std::uint64_t last = kHighBit - 1;
  // 2^63 - 1 is accepted through the same handle, so the earlier refusals did not disturb it, and
  // each table now holds just this one row.
  ASSERT_TRUE(db.SaveServiceEvent({last, 1, names::kNonwork, "s"}));
  ASSERT_TRUE(db.SaveDiskEvent({last, names::kRateExcess, "/dev/sda1", std::nullopt, 1, 1, 1, 1}));
  ASSERT_TRUE(db.SaveSysStatEvent({last, names::kCpuUsage, 1.0f, std::nullopt}));
  EXPECT_EQ(file.Query("SELECT time FROM module_vardell_service_event", 1), Rows({{kI64Max}}));
  EXPECT_EQ(file.Query("SELECT time FROM module_vardell_disk_event", 1), Rows({{kI64Max}}));
  EXPECT_EQ(file.Query("SELECT time FROM module_vardell_sys_stat", 1), Rows({{kI64Max}}));
}

TEST(Inserts, MissingTableIsAnErrorWithSqlitesText) {
  DbFile file;
  // Dropped before connecting, so Connect has to succeed without this table and the error has to
  // come from the save.
  file.Exec("DROP TABLE module_vardell_sys_stat");
  Db db = ConnectTo(file);
  auto saved = db.SaveSysStatEvent({kT, names::kCpuUsage, 1.0f, std::nullopt});
  ASSERT_FALSE(saved);
  // Searches for SQLite's message inside the error, so any text around it may change freely.
  EXPECT_NE(saved.error().text.find("no such table: module_vardell_sys_stat"), std::string::npos) << saved.error().text;
  // The handle stays usable for the other tables.
  EXPECT_TRUE(db.SaveServiceEvent({kT, 1, names::kNonwork, "s"}));
  EXPECT_EQ(file.Count("module_vardell_service_event"), 1);
}

}  // namespace
}  // namespace moduledb
