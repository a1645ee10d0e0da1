// Maintenance detection: while the panel's installer, its backup manager or a system
// package manager is at work, services come and go on purpose and their events are noise.
// Every answer is computed afresh from lock files and running programs; a probe that can't
// be made answers false (the event then goes through), and nothing is logged.
//
// MaintenancePaths        — the files and the process directory probed; defaults are the host's.
// detectMaintenance()     — the first probe that answers yes (installer, backup, package
//                           manager, in that order), or none.
// shouldSkipEvent()       — whether any maintenance is under way.
// isAutoinstallRunning()  — another process holds a record lock on the installer's lock file.
// isBackupRunning()       — another holder has a flock lock on the backup manager's lock file.
//                           The probe holds the lock itself for a moment when it is free.
// isPackageManagerRunning()— dpkg holds its lock, or a running program is …bin/dpkg or …bin/rpm.
// isDpkgRunning()         — another process holds a record lock on dpkg's lock file.
// hasFcntlLock()          — another process holds a POSIX record lock on some part of a file.
// packageManagerProcessRunning() — some <procDir>/<entry>/exe links to a path ending in
//                           "bin/dpkg" or "bin/rpm"; entries are visited in lexical order and
//                           unreadable links are passed over.
#pragma once

#include <optional>
#include <string>

#include "util/paths.h"

namespace mmonit {

struct MaintenancePaths {
  std::string installerLock = util::paths::kInstallerLock;
  std::string backupLock = util::paths::kBackupLock;
  std::string dpkgLock = util::paths::kDpkgLock;
  std::string procDir = util::paths::kProcDir;
};

enum class Maintenance { Installer, Backup, PackageManager };

std::optional<Maintenance> detectMaintenance(const MaintenancePaths& paths);
bool shouldSkipEvent(const MaintenancePaths& paths);

bool isAutoinstallRunning(const std::string& installerLock);
bool isBackupRunning(const std::string& backupLock);
bool isPackageManagerRunning(const std::string& dpkgLock, const std::string& procDir);
bool isDpkgRunning(const std::string& dpkgLock);
bool hasFcntlLock(const std::string& path);
bool packageManagerProcessRunning(const std::string& procDir);

}  // namespace mmonit
