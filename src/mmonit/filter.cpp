/*
 * Answers whether planned work is going on by querying lock files and, only when no lock says so,
 * scanning running programs. Record locks are merely asked about, whereas the backup lock is
 * tested by trying to take it.
 */
#include "mmonit/filter.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "mmonit/host.h"
#include "util/sys.h"

namespace mmonit {

bool hasFcntlLock(const std::string& path) {
  auto fd = openReadOnly(path);
  if (!fd) return false;
  auto held = util::sys::RecordLockHeld(fd->get());
  return held && *held;
}

bool isAutoinstallRunning(const std::string& installerLock) { return hasFcntlLock(installerLock); }

bool isBackupRunning(const std::string& backupLock) {
  auto fd = openReadOnly(backupLock);
  if (!fd) return false;
  // A lock taken here is released by closing the descriptor on the way out.
  auto acquired = util::sys::TryLockExclusive(fd->get());
  // Only an attempt that completed and was refused means a backup; a successful one shows that
  // nobody else held the lock.
  return acquired && !*acquired;
}

bool isDpkgRunning(const std::string& dpkgLock) { return hasFcntlLock(dpkgLock); }

bool packageManagerProcessRunning(const std::string& procDir) {
  auto names = util::sys::ListDirectory(procDir);
  if (!names) return false;
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    auto target = util::sys::ReadLink(procDir + "/" + name + "/exe");
    if (!target) continue;  // ended meanwhile, not a process, or not ours to read
    const std::string_view t = *target;
    // A suffix match covers /bin/dpkg, /usr/bin/dpkg and /usr/sbin/rpm alike, but not
    // /usr/bin/dpkg-deb.
    if (t.ends_with("bin/rpm") || t.ends_with("bin/dpkg")) return true;
  }
  return false;
}

bool isPackageManagerRunning(const std::string& dpkgLock, const std::string& procDir) {
  return isDpkgRunning(dpkgLock) || packageManagerProcessRunning(procDir);
}

std::optional<Maintenance> detectMaintenance(const MaintenancePaths& paths) {
  // The order decides the answer when several are at work: an installer that runs dpkg is reported
  // as Installer.
  if (isAutoinstallRunning(paths.installerLock)) return Maintenance::Installer;
  if (isBackupRunning(paths.backupLock)) return Maintenance::Backup;
  if (isPackageManagerRunning(paths.dpkgLock, paths.procDir)) return Maintenance::PackageManager;
  return std::nullopt;
}

bool shouldSkipEvent(const MaintenancePaths& paths) { return detectMaintenance(paths).has_value(); }

}  // namespace mmonit
