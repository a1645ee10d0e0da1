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
// The collector's own state: the outbox of alert mail not yet delivered...
inline constexpr const char* kStateDir = "/var/lib/trelvik";
inline constexpr const char* kOutbox = "/var/lib/trelvik/outbox.sqlite3";
// ... and the incident ledger: open incidents, flapping services, the burst window, the keys of
// events already handled.
// The certificate and key the packaged unit hands the collector with -cert; trelvikctl check
// reads it as start-up does.
inline constexpr const char* kCertFile = "/etc/trelvik/cert.pem";
inline constexpr const char* kLedger = "/var/lib/trelvik/ledger.sqlite3";
// The control socket trelvikctl talks to a running collector through, in a folder of its own
// that only root may enter (systemd's RuntimeDirectory=, or made at start).
inline constexpr const char* kRuntimeDir = "/run/trelvik";
inline constexpr const char* kControlSocket = "/run/trelvik/control.sock";

}  // namespace util::paths
