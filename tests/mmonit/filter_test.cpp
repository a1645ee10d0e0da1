// Maintenance detection against real locks held by another process and a directory laid
// out like /proc.
#include "mmonit/filter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mmonit/test_support.h"

namespace mmonit {
namespace {

using testing::LockHolder;
using testing::LockKind;
using testing::TempDir;

// Lock files that exist (unless removed by a test) and an empty process directory.
struct Host {
  TempDir dir;
  MaintenancePaths paths;
  Host() {
    paths.installerLock = dir.Write("ozv-installer.lock", "");
    paths.backupLock = dir.Write("backup_tasks_mng.lock", "");
    paths.dpkgLock = dir.Write("dpkg-lock", "");
    paths.procDir = dir.Mkdir("proc");
  }
  void process(const std::string& pid, const std::string& exe) const {
    dir.Mkdir("proc/" + pid);
    dir.Symlink(exe, "proc/" + pid + "/exe");
  }
};

TEST(Maintenance, NothingRunning) {
  Host host;
  host.process("1", "/usr/lib/systemd/systemd");
  host.process("20", "/usr/bin/rpmbuild");
  host.process("300", "/usr/bin/dpkg-query");
  host.dir.Mkdir("proc/sys");  // no exe inside
  host.dir.Write("proc/uptime", "1.0 1.0\n");
  EXPECT_FALSE(isAutoinstallRunning(host.paths.installerLock));
  EXPECT_FALSE(isBackupRunning(host.paths.backupLock));
  EXPECT_FALSE(isDpkgRunning(host.paths.dpkgLock));
  EXPECT_FALSE(isPackageManagerRunning(host.paths.dpkgLock, host.paths.procDir));
  EXPECT_FALSE(shouldSkipEvent(host.paths));
  EXPECT_EQ(detectMaintenance(host.paths), std::nullopt);
}

TEST(Maintenance, MissingFilesAnswerFalse) {
  TempDir dir;
  MaintenancePaths paths{dir.File("a"), dir.File("b"), dir.File("c"), dir.File("proc")};
  EXPECT_FALSE(hasFcntlLock(paths.installerLock));
  EXPECT_FALSE(isBackupRunning(paths.backupLock));
  EXPECT_FALSE(packageManagerProcessRunning(paths.procDir));
  EXPECT_FALSE(shouldSkipEvent(paths));
}

TEST(Maintenance, RecordLocksOfAnotherProcess) {
  TempDir dir;
  const std::string file = dir.Write("lock", "0123456789");
  EXPECT_FALSE(hasFcntlLock(file));
  {
    LockHolder firstByte(file, LockKind::FcntlRead, 0, 1);
    EXPECT_TRUE(hasFcntlLock(file));
  }
  {
    LockHolder pastTheEnd(file, LockKind::FcntlWrite, 100, 1);  // any part of the file counts
    EXPECT_TRUE(hasFcntlLock(file));
  }
  {
    // A whole-file flock is another kind of lock; the record-lock probe does not see it.
    LockHolder flocked(file, LockKind::Flock);
    EXPECT_FALSE(hasFcntlLock(file));
  }
  EXPECT_FALSE(hasFcntlLock(file));
}

TEST(Maintenance, BackupProbe) {
  Host host;
  EXPECT_FALSE(isBackupRunning(host.paths.backupLock));
  {
    // The probe released what it took: another process gets the lock at once.
    LockHolder after(host.paths.backupLock, LockKind::Flock);
    EXPECT_TRUE(isBackupRunning(host.paths.backupLock));
  }
  {
    // A record lock is not what the backup manager takes.
    LockHolder record(host.paths.backupLock, LockKind::FcntlWrite);
    EXPECT_FALSE(isBackupRunning(host.paths.backupLock));
  }
}

TEST(Maintenance, PackageManagerProgramsBySuffix) {
  struct Case {
    const char* exe;
    bool running;
  };
  const Case cases[] = {
      {"/usr/bin/dpkg", true},
      {"/usr/sbin/rpm", true},
      {"/opt/x/bin/rpm", true},
      {"/usr/bin/rpmbuild", false},
      {"/usr/bin/dpkg-deb", false},
      {"/usr/bin/apt", false},
      {"/usr/bin/dpkg (deleted)", false},
      {"dpkg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    Host host;
    host.process("42", c.exe);
    EXPECT_EQ(packageManagerProcessRunning(host.paths.procDir), c.running);
    EXPECT_EQ(isPackageManagerRunning(host.paths.dpkgLock, host.paths.procDir), c.running);
  }
}

TEST(Maintenance, ScanPassesOverUnreadableEntries) {
  Host host;
  host.dir.Mkdir("proc/1");
  host.dir.Write("proc/1/exe", "not a link");                  // readlink fails
  host.dir.Mkdir("proc/2");                                    // no exe at all
  host.dir.Symlink("/nonexistent/target/bin/bash", "proc/3");  // a dangling entry
  host.process("9", "/usr/bin/dpkg");                          // the last one in lexical order
  EXPECT_TRUE(packageManagerProcessRunning(host.paths.procDir));
}

TEST(Maintenance, DpkgLockHeld) {
  Host host;
  LockHolder dpkg(host.paths.dpkgLock, LockKind::FcntlWrite);
  EXPECT_TRUE(isDpkgRunning(host.paths.dpkgLock));
  EXPECT_TRUE(isPackageManagerRunning(host.paths.dpkgLock, host.paths.procDir));
  EXPECT_EQ(detectMaintenance(host.paths), Maintenance::PackageManager);
}

TEST(Maintenance, FirstProbeInOrderAnswers) {
  Host host;
  host.process("7", "/usr/bin/dpkg");
  EXPECT_EQ(detectMaintenance(host.paths), Maintenance::PackageManager);
  LockHolder backup(host.paths.backupLock, LockKind::Flock);
  EXPECT_EQ(detectMaintenance(host.paths), Maintenance::Backup);
  LockHolder installer(host.paths.installerLock, LockKind::FcntlRead, 0, 1);
  EXPECT_EQ(detectMaintenance(host.paths), Maintenance::Installer);
  EXPECT_TRUE(shouldSkipEvent(host.paths));
}

TEST(Maintenance, InstallerLockFileWithoutHolder) {
  Host host;
  EXPECT_FALSE(isAutoinstallRunning(host.paths.installerLock));
}

// Anyone may create files in /tmp, where the installer's lock lives: a FIFO there must not
// hang the probes. They run in a child that an alarm ends should they block.
TEST(Maintenance, FifoInPlaceOfALockFileDoesNotBlock) {
  Host host;
  for (const std::string& lock : {host.paths.installerLock, host.paths.backupLock, host.paths.dpkgLock}) {
    ::unlink(lock.c_str());
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);
    ::_exit(shouldSkipEvent(host.paths) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the probes blocked on a FIFO";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Maintenance, ScansTheHostProcessList) {
  // The test program itself is listed and is no package manager.
  EXPECT_FALSE(packageManagerProcessRunning("/proc/self/task"));
}

}  // namespace
}  // namespace mmonit
