#include "moduledb/moduledb.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>

#include "sqlite/sqlite.h"
#include "util/file_id.h"
#include "util/log.h"

namespace moduledb {

// One connection for the whole process, opened by the first statement and serialised by
// a mutex: inserts from concurrent reports wait their turn instead of failing against
// each other with SQLITE_BUSY, and the busy timeout covers locks held by other processes.
//
// The panel may put a new database file in place while the collector runs (the module
// reinstalled: the file deleted and made again, or a new one renamed over it). A connection
// stays on the file it opened, which is no longer the module's, so each statement first
// looks the path up again: when it names another file, the connection is replaced by one
// on that file; when it names none, the statement fails and the next one looks again.
//
// No open ever creates the file, the first one at start-up included: the database and its
// folder are the module's, in another product's tree. An empty file made there would fail
// every later start with "no such table" and could stand in the way of the panel's own
// installer; a missing file is an error that names the path instead.
struct Db::Impl {
  std::string path;
  WriteCounts counts;  // under mu
  std::chrono::milliseconds busyTimeout;
  std::mutex mu;
  std::optional<sqlite::Database> conn;
  std::optional<util::FileId> opened;  // the file at `path` when `conn` was opened
  bool everOpened = false;

  // Why there is no file at the path: the file alone, or its folder too.
  std::string missing() const {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    auto folderId = util::FileIdOf(folder.empty() ? "." : folder);
    if (folderId && !*folderId) return fmt::format("the database file {} is missing: no folder {}", path, folder);
    return fmt::format("the database file {} is missing", path);
  }

  // The connection on the file now at the path. `moved`: SQLite found the file replaced
  // under the connection, whatever the path looked like a moment ago.
  util::Result<const sqlite::Database*> ensure(bool moved = false) {
    TRY(const std::optional<util::FileId> id, util::FileIdOf(path));
    if (!id) {
      conn.reset();  // let the deleted file go; the next statement looks again
      return util::Fail(missing());
    }
    if (conn && !moved && opened == *id) return &*conn;

    conn.reset();
    // Read-write, never created: a file that went between the look and the open fails here.
    auto again = sqlite::Database::open(path, busyTimeout, sqlite::OpenMode::ExistingOnly);
    if (!again) return util::Fail("open " + path + ": ", again.error());
    conn.emplace(std::move(*again));
    opened = *id;
    if (everOpened) util::log::Info("Reopened the module database", {{"path", path}});
    everOpened = true;
    return &*conn;
  }
};

namespace {

// Text of a REAL as the shortest decimal that reads back as the same double, in
// exponent form below 1e-4 and from 1e6 on (1e+06, 1.5e-05), plain otherwise.
std::string formatReal(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

util::Error scanError(const sqlite::Statement& st, int col, std::string_view what) {
  return util::Error{fmt::format("sql: Scan error on column index {}, name \"{}\": {}", col, st.columnName(col), what)};
}

util::Result<std::string> readText(const sqlite::Statement& st, int col) {
  switch (st.columnType(col)) {
    case SQLITE_NULL: return std::unexpected(scanError(st, col, "converting NULL to string is unsupported"));
    case SQLITE_INTEGER: return std::to_string(st.columnInt64(col));
    case SQLITE_FLOAT: return formatReal(st.columnDouble(col));
    default: return std::string(st.columnBytes(col));
  }
}

// An id is whatever reads as decimal digits up to 2^64-1 once turned into text, so an
// INTEGER, a whole REAL below 1e6 or a TEXT of digits all serve.
util::Result<std::uint64_t> readId(const sqlite::Statement& st, int col) {
  if (st.columnType(col) == SQLITE_NULL) {
    return std::unexpected(scanError(st, col, "converting NULL to uint64 is unsupported"));
  }
  TRY(const std::string text, readText(st, col));
  std::uint64_t v = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  const auto res = std::from_chars(first, last, v);
  if (!digitsOnly || res.ec != std::errc() || res.ptr != last) {
    const char* reason =
        res.ec == std::errc::result_out_of_range && digitsOnly ? "value out of range" : "invalid syntax";
    return std::unexpected(
        scanError(st, col, fmt::format("converting \"{}\" to an unsigned 64-bit id: {}", text, reason)));
  }
  return v;
}

util::Status bindTime(sqlite::Statement& st, int pos, std::uint64_t t) {
  // A negative time in a report arrives here as 2^63 or more; SQLite has no unsigned
  // integers, and storing the wrapped value would put a nonsense date in the table.
  if (t >= (std::uint64_t{1} << 63)) {
    return util::Fail(
        fmt::format("sql: converting argument ${} type: uint64 values with high bit set are not supported", pos));
  }
  return st.bindInt64(pos, static_cast<std::int64_t>(t));
}

util::Status bindOptionalInt(sqlite::Statement& st, int pos, const std::optional<std::int64_t>& v) {
  return v ? st.bindInt64(pos, *v) : st.bindNull(pos);
}

}  // namespace

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Db::~Db() = default;
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&&) noexcept = default;

util::Result<Db> Connect(std::string path, std::chrono::milliseconds busyTimeout) {
  auto impl = std::make_unique<Db::Impl>();
  impl->path = std::move(path);
  impl->busyTimeout = busyTimeout;
  return Db(std::move(impl));
}

util::Result<Config> Db::GetConfig() {
  std::lock_guard lock(impl_->mu);
  TRY(const sqlite::Database* conn, impl_->ensure());
  TRY(auto st, sqlite::Statement::prepare(*conn, kSelectConfig));
  Config config;
  for (;;) {
    // A failure while stepping (a lock held past the busy timeout, an I/O error) is
    // reported: a part of the table passed off as all of it would leave keys silently
    // at their defaults.
    TRY(const bool row, st.step());
    if (!row) break;
    TRY(std::string param, readText(st, 0));
    TRY(std::string val, readText(st, 1));
    config[std::move(param)] = std::move(val);
  }
  return config;
}

util::Result<Services> Db::GetServices() {
  std::lock_guard lock(impl_->mu);
  TRY(const sqlite::Database* conn, impl_->ensure());
  TRY(auto st, sqlite::Statement::prepare(*conn, kSelectServices));
  Services services;
  for (;;) {
    TRY(const bool row, st.step());
    if (!row) break;
    TRY(const std::uint64_t id, readId(st, 0));
    TRY(std::string name, readText(st, 1));
    TRY(std::string label, readText(st, 2));
    services[std::move(name)] = Service{id, std::move(label)};
  }
  return services;
}

namespace {

struct Outcome {
  util::Status status;
  bool fileMoved = false;  // SQLite refused the write: its file was replaced or deleted
};

template <class BindFn>
Outcome execute(const sqlite::Database& conn, const char* sql, BindFn& bind) {
  auto st = sqlite::Statement::prepare(conn, sql);
  if (!st) return {std::unexpected(st.error())};
  if (auto bound = bind(*st); !bound) return {bound};
  auto done = st->step();
  if (!done) return {std::unexpected(done.error()), conn.fileMoved()};
  return {};
}

// Prepares, binds and executes one insert on its own, outside any transaction. A file
// replaced between the look at the path and the write is caught by SQLite itself; the
// insert then runs once more on the new file.
template <class BindFn>
util::Status insert(Db::Impl& impl, const char* sql, BindFn bind) {
  std::lock_guard lock(impl.mu);
  TRY(const sqlite::Database* conn, impl.ensure());
  Outcome first = execute(*conn, sql, bind);
  if (!first.fileMoved) return first.status;
  TRY(const sqlite::Database* reopened, impl.ensure(/*moved=*/true));
  return execute(*reopened, sql, bind).status;
}

}  // namespace

namespace {

util::Status saveServiceEvent(Db::Impl& impl, const ServiceEvent& e);
util::Status saveDiskEvent(Db::Impl& impl, const DiskEvent& e);
util::Status saveSysStatEvent(Db::Impl& impl, const SysStatEvent& e);

util::Status counted(Db::Impl& impl, std::uint64_t WriteCounts::*stored, util::Status written) {
  std::lock_guard lock(impl.mu);
  if (written) {
    ++(impl.counts.*stored);
  } else {
    ++impl.counts.failed;
  }
  impl.counts.lastFailed = !written;
  return written;
}

}  // namespace

WriteCounts Db::writes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

util::Status Db::SaveServiceEvent(ServiceEvent e) {
  return counted(*impl_, &WriteCounts::serviceEvents, saveServiceEvent(*impl_, e));
}

util::Status Db::SaveDiskEvent(DiskEvent e) {
  return counted(*impl_, &WriteCounts::diskEvents, saveDiskEvent(*impl_, e));
}

util::Status Db::SaveSysStatEvent(SysStatEvent e) {
  return counted(*impl_, &WriteCounts::samples, saveSysStatEvent(*impl_, e));
}

namespace {

util::Status saveServiceEvent(Db::Impl& impl, const ServiceEvent& e) {
  return insert(impl, kInsertServiceEvent, [&](sqlite::Statement& st) -> util::Status {
    TRY_STATUS(bindTime(st, 1, e.Time));
    TRY_STATUS(st.bindInt64(2, static_cast<std::int64_t>(e.ServiceId)));
    return st.bindText(3, e.Name.value);
  });
}

util::Status saveDiskEvent(Db::Impl& impl, const DiskEvent& e) {
  return insert(impl, kInsertDiskEvent, [&](sqlite::Statement& st) -> util::Status {
    TRY_STATUS(bindTime(st, 1, e.Time));
    TRY_STATUS(st.bindText(2, e.Device));
    TRY_STATUS(st.bindText(3, e.Name.value));
    TRY_STATUS(e.MountPoint ? st.bindText(4, *e.MountPoint) : st.bindNull(4));
    TRY_STATUS(bindOptionalInt(st, 5, e.FsSize));
    TRY_STATUS(bindOptionalInt(st, 6, e.UsedSize));
    TRY_STATUS(bindOptionalInt(st, 7, e.InodesNum));
    return bindOptionalInt(st, 8, e.UsedInodes);
  });
}

}  // namespace

namespace {

// Whether a row as given is in a table: one the collector stored before a crash cut its
// handling short (the agent then posts the event again).
template <class BindFn>
util::Result<bool> exists(Db::Impl& impl, const char* sql, BindFn bind) {
  std::lock_guard lock(impl.mu);
  TRY(const sqlite::Database* conn, impl.ensure());
  TRY(auto st, sqlite::Statement::prepare(*conn, sql));
  TRY_STATUS(bind(st));
  return st.step();
}

}  // namespace

util::Result<bool> Db::HasServiceEvent(const ServiceEvent& e) {
  return exists(*impl_,
                "SELECT 1 FROM module_vardell_service_event WHERE time = ? AND service_id = ? AND name = ? LIMIT 1",
                [&](sqlite::Statement& st) -> util::Status {
                  TRY_STATUS(bindTime(st, 1, e.Time));
                  TRY_STATUS(st.bindInt64(2, static_cast<std::int64_t>(e.ServiceId)));
                  return st.bindText(3, e.Name.value);
                });
}

util::Result<bool> Db::HasDiskEvent(const DiskEvent& e) {
  return exists(*impl_, "SELECT 1 FROM module_vardell_disk_event WHERE time = ? AND device = ? AND name = ? LIMIT 1",
                [&](sqlite::Statement& st) -> util::Status {
                  TRY_STATUS(bindTime(st, 1, e.Time));
                  TRY_STATUS(st.bindText(2, e.Device));
                  return st.bindText(3, e.Name.value);
                });
}

namespace {

util::Status saveSysStatEvent(Db::Impl& impl, const SysStatEvent& e) {
  return insert(impl, kInsertSysStat, [&](sqlite::Statement& st) -> util::Status {
    TRY_STATUS(bindTime(st, 1, e.Time));
    TRY_STATUS(st.bindText(2, e.Type.value));
    // The float widened exactly: 0.1f is stored as 0.10000000149011612.
    TRY_STATUS(st.bindDouble(3, static_cast<double>(e.Value)));
    if (e.ServiceId) return st.bindInt64(4, static_cast<std::int64_t>(*e.ServiceId));
    return st.bindNull(4);
  });
}

}  // namespace

}  // namespace moduledb
