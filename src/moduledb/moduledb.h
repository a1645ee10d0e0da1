// The panel module's SQLite database: configuration and services read at start-up,
// events and samples inserted while serving.
//
// Connect()          — makes the handle for a database file; the file is opened by the first statement.
// GetConfig()        — module_vardell_param as a map param -> val.
// GetServices()      — module_vardell_service as a map name -> Service.
// SaveServiceEvent() — one row in module_vardell_service_event.
// SaveDiskEvent()    — one row in module_vardell_disk_event.
// SaveSysStatEvent() — one row in module_vardell_sys_stat.
// HasServiceEvent(), HasDiskEvent() — whether an event's row (its time, service or device and
//                      name) is there already: one stored before a crash, its event posted again.
//
// A Db is safe for concurrent use: one connection, serialised by a mutex, with a bounded
// busy timeout so a moment's lock held by the panel's own readers does not lose a row.
// When the panel replaces or deletes the file, the next statement reopens the connection on
// the file then at the path (logged at INFO), or fails while there is none. No statement
// ever creates the file: a missing one (or folder) is an error that names the path.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "records/records.h"
#include "util/error.h"

namespace moduledb {

using Config = std::unordered_map<std::string, std::string>;

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// What the writes into the module's tables came to since the handle was made: rows stored by
// kind, failed writes, and whether the last write failed (the panel holding the file, a full
// disk). Read for the collector's metrics and its health.
struct WriteCounts {
  std::uint64_t serviceEvents = 0;
  std::uint64_t diskEvents = 0;
  std::uint64_t samples = 0;
  std::uint64_t failed = 0;
  bool lastFailed = false;
};

class Db {
 public:
  ~Db();
  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;

  util::Result<Config> GetConfig();
  util::Result<Services> GetServices();
  util::Status SaveServiceEvent(ServiceEvent e);
  util::Status SaveDiskEvent(DiskEvent e);
  util::Status SaveSysStatEvent(SysStatEvent e);
  util::Result<bool> HasServiceEvent(const ServiceEvent& e);
  util::Result<bool> HasDiskEvent(const DiskEvent& e);
  WriteCounts writes() const;

  struct Impl;  // defined in moduledb.cpp only

 private:
  explicit Db(std::unique_ptr<Impl> impl);
  friend util::Result<Db> Connect(std::string path, std::chrono::milliseconds busyTimeout);
  std::unique_ptr<Impl> impl_;
};

util::Result<Db> Connect(std::string path, std::chrono::milliseconds busyTimeout = kBusyTimeout);

// The statement texts, kept byte for byte as the module's tooling expects to see them.
inline constexpr const char* kInsertServiceEvent =
    "\n\t\tINSERT INTO module_vardell_service_event (\n\t\t\ttime,\n\t\t\tservice_id,\n\t\t\tname\n\t\t) VALUES (?, ?, ?)\n\t";
inline constexpr const char* kInsertDiskEvent =
    "\n\t\tINSERT INTO module_vardell_disk_event (\n\t\t\ttime,\n\t\t\tdevice,\n\t\t\tname,\n\t\t\tmount_point,\n\t\t\tfs_size,\n\t\t\tused_size,\n\t\t\tinodes_num,\n\t\t\tused_inodes\n\t\t) VALUES (?, ?, ?, ?, ?, ?, ?, ?)\n\t";
inline constexpr const char* kInsertSysStat =
    "\n\t\tINSERT INTO module_vardell_sys_stat (\n\t\t\ttime,\n\t\t\ttype,\n\t\t\tvalue,\n\t\t\tservice_id\n\t\t) VALUES (?, ?, ?, ?)\n\t";
inline constexpr const char* kSelectConfig = "SELECT param, val FROM module_vardell_param";
inline constexpr const char* kSelectServices = "SELECT id, name, label FROM module_vardell_service";

}  // namespace moduledb
