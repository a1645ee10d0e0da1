// The ledger's file: what a run writes is what the next one loads, replay keys come and go,
// and a damaged file makes way for a new one.
#include "alerts/ledger_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace alerts {
namespace {

using test_support::TempDir;

// A failed open is reported here and comes back as null. The caller has to check the pointer with
// ASSERT_TRUE before using it, since EXPECT lets the test run on.
std::unique_ptr<LedgerFile> Open(const std::string& path) {
  auto opened = LedgerFile::open(path);
  EXPECT_TRUE(opened.has_value()) << opened.error().text;
  return opened ? std::move(opened->file) : nullptr;
}

TEST(LedgerFile, WhatOneRunWritesTheNextLoads) {
  TempDir dir;
  const std::string path = dir.path() + "/ledger.sqlite3";
  Policy p;
  // With one mail allowed per window, "first" takes the allowance and the burst state written has
  // both a sent count of 1 and a held mail to carry over.
  p.burstMails = 1;
  Ledger l(p);
  l.apply(Change{{Kind::Service, "nginx"}, Condition::Down, true, 100}, "nginx on web1 is down", 100);
  l.apply(Change{{Kind::Disk, "/rootfs"}, Condition::Full, true, 110}, "rootfs full", 110);
  l.apply(Change{{Kind::Disk, "/rootfs"}, Condition::Full, false, 120}, "rootfs freed", 120);
  l.admit("first", 100);
  // Key, condition and times are filled in as well as the subject, so the comparison after loading
  // notices a field that was not stored.
  HeldMail held{101, "second, held", {Kind::Disk, "/rootfs"}, Condition::Full, false, 95, 80};
  l.admit(held);
  {
    // The inner scope destroys the first handle before the second opens, as between two runs of
    // the collector.
    auto file = Open(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(l.takeWrites()).has_value());
  }
  auto file = Open(path);
  ASSERT_TRUE(file);
  auto loaded = file->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->incidents, l.openIncidents());
  ASSERT_EQ(loaded->flaps.size(), 2U);
  // The rows may come back in either order, so the disk's is picked by kind. The size check above
  // makes both indexes valid.
  const Flap& disk = loaded->flaps[0].key.kind == Kind::Disk ? loaded->flaps[0] : loaded->flaps[1];
  // The disk's opening at 110 and its closing at 120 both count as changes, although the incident
  // itself is no longer open.
  EXPECT_EQ(disk.changes, (std::vector<std::uint64_t>{110, 120}));
  EXPECT_EQ(disk.lastSubject, "rootfs freed");
  ASSERT_EQ(loaded->burst.held.size(), 1U);
  EXPECT_EQ(loaded->burst.held[0], held);
  EXPECT_EQ(loaded->burst.sent, 1U);
}

// The operator's tool reads the file beside the running collector: what the collector wrote
// is there, and the tool's handle can change nothing, create nothing, move nothing aside.
TEST(LedgerFile, AReadOnlyOpenSeesTheWritersStateAndChangesNothing) {
  TempDir dir;
  const std::string path = dir.path() + "/ledger.sqlite3";
  // This has to come before the writer opens the same path, because that open creates the file.
  auto missing = LedgerFile::openReadOnly(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a read-only open made the file";

  Ledger l;
  l.apply(Change{{Kind::Service, "nginx"}, Condition::Down, true, 100}, "nginx on web1 is down", 100);
  l.mute(Mute{"nginx", 100, 7300, "upgrade"});
  // The writer stays open until the end of the test, so the reader works beside a live handle and
  // the writer can later confirm what is stored.
  auto writer = Open(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(l.takeWrites()).has_value());

  auto reader = LedgerFile::openReadOnly(path);
  ASSERT_TRUE(reader.has_value()) << reader.error().text;
  auto loaded = (*reader)->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  EXPECT_EQ(loaded->incidents, l.openIncidents());
  EXPECT_EQ(loaded->mutes, (std::vector<Mute>{Mute{"nginx", 100, 7300, "upgrade"}}));
  // Lifting the mute is a change that would show. The write has to fail, and the writer's own load
  // then still finds the one mute.
  Writes w;
  w.mutesGone.push_back("nginx");
  EXPECT_FALSE((*reader)->write(w).has_value());
  EXPECT_EQ(writer->load()->mutes.size(), 1U);

  const std::string damaged = dir.path() + "/damaged.sqlite3";
  {
    std::ofstream out(damaged, std::ios::binary);
    out << std::string(4096, 'x');
  }
  auto bad = LedgerFile::openReadOnly(damaged);
  // The damage may be noticed at the open or only at the first load; either will do, as long as no
  // state is handed back.
  if (bad) {
    EXPECT_FALSE((*bad)->load().has_value());
  }
  EXPECT_EQ(std::filesystem::file_size(damaged), 4096U) << "left as it was";
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".damaged-"), std::string::npos) << entry.path();
  }
}

TEST(LedgerFile, ReplayKeysAreKeptUntilForgotten) {
  TempDir dir;
  auto file = Open(dir.path() + "/ledger.sqlite3");
  ASSERT_TRUE(file);
  // The star takes the answer out of the result. Without it the check would only ask whether the
  // lookup succeeded, and a key not found would look like a found one.
  EXPECT_FALSE(*file->seen("a"));
  ASSERT_TRUE(file->remember("a", 1000).has_value());
  ASSERT_TRUE(file->remember("b", 2000).has_value());
  EXPECT_TRUE(*file->seen("a"));
  // The cutoff of 1500 lies between the two times: "a" at 1000 goes, "b" at 2000 stays, and one
  // key is left to count.
  ASSERT_TRUE(file->forgetBefore(1500).has_value());
  EXPECT_FALSE(*file->seen("a"));
  EXPECT_TRUE(*file->seen("b"));
  EXPECT_EQ(*file->replayKeys(), 1U);
}

TEST(LedgerFile, ADamagedFileIsMovedAside) {
  TempDir dir;
  const std::string path = dir.path() + "/ledger.sqlite3";
  // The temporary stream is destroyed at the end of this statement, so all 4096 bytes are on file
  // before the ledger opens it.
  std::ofstream(path) << std::string(4096, 'x');
  auto opened = LedgerFile::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().text;
  // The caller learns where the old file went, and the handle it gets belongs to a new ledger that
  // loads as empty.
  ASSERT_TRUE(opened->movedAsideTo.has_value());
  EXPECT_TRUE(std::filesystem::exists(*opened->movedAsideTo));
  auto loaded = opened->file->load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->incidents.empty());
}

}  // namespace
}  // namespace alerts
