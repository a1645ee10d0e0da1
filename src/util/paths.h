// The fixed host paths of the collector, in one place. Every function that touches one
// of them takes the path as a parameter; only start-up passes these values.
#pragma once

namespace util::paths {

inline constexpr const char* kModuleDatabase = "/usr/local/ozv/var/modules/vardell/vardell.sqlite3";
inline constexpr const char* kMountTable = "/etc/mtab";
inline constexpr const char* kInstallerLock = "/tmp/ozv-installer.lock";
inline constexpr const char* kBackupLock = "/usr/local/ozv/var/backup_tasks_mng.lock";
inline constexpr const char* kDpkgLock = "/var/lib/dpkg/lock";
inline constexpr const char* kProcDir = "/proc";
inline constexpr const char* kSettingsTool = "/usr/local/ozv/bin/settings";
// The collector's own state: one file holds the outbox of alert mail not yet delivered and the
// incident ledger (open incidents, held mails, flapping services, the burst window, mutes, the
// keys of events already handled), so that one transaction writes both.
inline constexpr const char* kStateDir = "/var/lib/trelvik";
inline constexpr const char* kOutbox = "/var/lib/trelvik/outbox.sqlite3";
// Held (flock) by the running collector for as long as it runs: trelvikctl tells from it whether
// one runs, whatever its socket answers, and holds it itself while it writes the state file.
inline constexpr const char* kStateLock = "/var/lib/trelvik/collector.lock";
// Where releases before that kept the ledger: moved into the outbox's file at start-up.
inline constexpr const char* kOldLedger = "/var/lib/trelvik/ledger.sqlite3";
// The certificate and key the packaged unit hands the collector with -cert; trelvikctl check
// reads it as start-up does.
inline constexpr const char* kCertFile = "/etc/trelvik/cert.pem";
// Settings a fleet's configuration management gives every host; the module database's own
// values win over them.
inline constexpr const char* kSettingsFile = "/etc/trelvik/trelvik.conf";
// The control socket trelvikctl talks to a running collector through, in a folder of its own
// that only root may enter (systemd's RuntimeDirectory=, or made at start).
inline constexpr const char* kRuntimeDir = "/run/trelvik";
inline constexpr const char* kControlSocket = "/run/trelvik/control.sock";

}  // namespace util::paths
