// The mount table and the size of a mount point.
#include "mmonit/fsinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "mmonit/test_support.h"

namespace mmonit {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The mount point is the machine's own root directory, so the block size comes from a live
// filesystem and can only be checked as positive.
TEST(MountTable, SixFieldLineMapsDeviceToMountPoint) {
  TempDir dir;
  const std::string mtab = dir.Write("mtab", "/dev/vda1 / ext4 rw,relatime 0 0\n");
  auto table = newFs(mtab);
  ASSERT_TRUE(table) << table.error().text;
  ASSERT_EQ(table->size(), 1u);
  EXPECT_EQ(table->at("/dev/vda1").mountPoint, "/");
  EXPECT_GT(table->at("/dev/vda1").blockSize, 0);
}

// The table is keyed by device name, so two mounts of tmpfs share one entry. With run listed
// before shm the lookup must give shm; keeping the first line would give run.
TEST(MountTable, LaterLineOfTheSameDeviceWins) {
  TempDir dir;
  const std::string run = dir.Mkdir("run");
  const std::string shm = dir.Mkdir("shm");
  const std::string mtab = dir.Write("mtab", "tmpfs " + run + " tmpfs rw 0 0\ntmpfs " + shm + " tmpfs rw 0 0\n");
  auto table = newFs(mtab);
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_EQ(table->at("tmpfs").mountPoint, shm);
}

// Five lines go in and three entries come out: the empty line and the one-field line are passed
// over without failing the whole table.
TEST(MountTable, LineShapes) {
  TempDir dir;
  const std::string a = dir.Mkdir("a");
  const std::string b = dir.Mkdir("b");
  const std::string c = dir.Mkdir("c");
  const std::string longOptions(100000, 'o');  // longer than any fixed line buffer
  const std::string mtab = dir.Write("mtab",
                                     "\n"        // empty line
                                     "lonely\n"  // one field
                                     "dev-a " +
                                         a + " ext4 " + longOptions +
                                         " 0 0\n"
                                         "dev-b " +
                                         b +
                                         "\r\n"  // two fields, CRLF
                                         "dev\tc " +
                                         c);  // tab is no separator; no final LF
  auto table = newFs(mtab);
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->count("lonely"), 0u);
  EXPECT_EQ(table->at("dev-a").mountPoint, a);
  // The CR of the CRLF must not stay in the last field, or the mount point would name a directory
  // that does not exist.
  EXPECT_EQ(table->at("dev-b").mountPoint, b);
  EXPECT_EQ(table->at("dev\tc").mountPoint, c);
}

// The mount table writes a blank as \040, a tab as \011 and a backslash as \134, in octal. Both
// the device and the mount point have to be decoded, the latter before it is measured.
TEST(MountTable, EscapedBlanksAndBackslashesAreDecoded) {
  TempDir dir;
  const std::string spaced = dir.Mkdir("with blank\tand\\slash");
  const std::string written = dir.path() + "/with\\040blank\\011and\\134slash";
  const std::string mtab = dir.Write("mtab", "/dev/my\\040disk " + written + " ext4 rw 0 0\n");
  // Capture starts before the table is read, so a failed measurement of an undecoded path would
  // show up in the log.
  LogCapture log;
  auto table = newFs(mtab);
  ASSERT_TRUE(table) << table.error().text;
  ASSERT_EQ(table->count("/dev/my disk"), 1u);
  EXPECT_EQ(table->at("/dev/my disk").mountPoint, spaced);
  EXPECT_GT(table->at("/dev/my disk").blockSize, 0);  // statfs found the real directory
  EXPECT_TRUE(log.Lines().empty());
}

// An escape is a backslash and three octal digits whose value fits a byte: \043 is 4 × 8 + 3 = 35,
// the hash sign, while \400 would be 256. Too few digits, or an 8 among them, leaves the text as
// it stands.
TEST(MountTable, UnescapeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/mnt/a\\040b", "/mnt/a b"},
      {"\\011\\012\\134", "\t\n\\"},
      {"/mnt/hash\\043", "/mnt/hash#"},
      {"/plain", "/plain"},
      {"trailing\\04", "trailing\\04"},
      {"\\400", "\\400"},  // beyond a byte: left as written
      {"\\08x", "\\08x"},
      {"\\", "\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescapeMountField(in), out) << in;
}

// One stale mount must not cost the rest of the table: its entry stays with block size 0, the line
// after it is still read, and a single warning names the path and the cause.
TEST(MountTable, UnmeasurableMountPointIsKeptAndLogged) {
  TempDir dir;
  const std::string good = dir.Mkdir("good");
  const std::string gone = dir.File("gone");
  const std::string mtab = dir.Write("mtab", "stale " + gone + " nfs rw 0 0\nfine " + good + " ext4 rw 0 0\n");
  LogCapture log;
  auto table = newFs(mtab);
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_EQ(table->at("stale"), (fs{0, gone}));
  EXPECT_EQ(table->at("fine").mountPoint, good);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=WARN msg=\"Failed to measure mount point\" mount_point=" + gone + " error=\"statfs " +
                          gone + ": No such file or directory\"");
}

// Unlike a mount point that cannot be measured, a table that cannot be opened is returned to the
// caller as an error.
TEST(MountTable, MissingFileFails) {
  TempDir dir;
  const std::string mtab = dir.File("mtab");
  auto table = newFs(mtab);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error().text, "open " + mtab + ": No such file or directory");
}

TEST(MountTable, ReadsTheHostTable) {
  auto table = newFs("/proc/self/mounts");
  ASSERT_TRUE(table) << table.error().text;
  EXPECT_FALSE(table->empty());
}

// Each input gives block size, block count and free blocks; the result is total and used KB. For
// the first, 4096 × 1000 / 1024 = 4000 and 4096 × 750 / 1024 = 3000. The last one makes 2^52
// bytes, which still fits 64 bits before the division.
TEST(StatfsSize, Arithmetic) {
  struct Case {
    FsStats stats;
    DiskSize want;
  };
  const Case cases[] = {
      {{4096, 1000, 250}, {4000, 3000}},
      {{512, 3, 1}, {1, 1}},  // 1536/1024 and 1024/1024, truncated
      {{1024, 0, 0}, {0, 0}},
      {{4096, 1LL << 40, 0}, {1LL << 42, 1LL << 42}},
  };
  for (const Case& c : cases) EXPECT_EQ(sizesFromStats(c.stats), c.want) << c.stats.blocks;
}

// The figures of a live filesystem vary, so only their relation is checked: used space never
// exceeds the total.
TEST(StatfsSize, MeasuresARealPathAndFailsOnAMissingOne) {
  TempDir dir;
  auto size = statfsSizeKB(dir.path());
  ASSERT_TRUE(size);
  EXPECT_GT(size->sizeKB, 0);
  EXPECT_GE(size->sizeKB, size->usedKB);
  EXPECT_FALSE(statfsSizeKB(dir.File("missing")));
}

}  // namespace
}  // namespace mmonit
