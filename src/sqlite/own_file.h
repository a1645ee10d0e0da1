// The collector's own SQLite files (the outbox, the incident ledger), opened one way: checked
// (PRAGMA quick_check), in WAL mode with NORMAL syncs, their schema made and brought up to
// date. A file that is damaged (not a database, or failing its check) is moved aside to
// PATH.damaged-TIME with its journals, a journal left at the old name would be played into
// the new file, and a new one is started; what the caller logs says where it went and why.
//
// OwnFile       — the open database, and where a damaged file went and why, if one did.
// openOwnFile() — opens or creates the file; `upgrade`, when given, runs after the schema
//                 (a column added by a later release, say). A failure that leaves the file as
//                 it was (out of reach, locked) is returned without moving anything.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sqlite/sqlite.h"
#include "util/error.h"

namespace sqlite {

struct OwnFile {
  Database db;
  std::optional<std::string> movedAsideTo;
  std::optional<util::Error> damage;
};

// HasColumn()   — whether a table has a column: for an upgrade that adds one.
util::Result<bool> HasColumn(const Database& db, std::string_view table, std::string_view column);

util::Result<OwnFile> openOwnFile(const std::string& path, std::chrono::milliseconds busyTimeout, const char* schema,
                                  const std::function<util::Status(const Database&)>& upgrade = {});

}  // namespace sqlite
