// The module's settings: every key of the panel's parameter table that the collector reads,
// in one table (settings.cpp) with its type, its default, its check and the line a bad value
// gets. The table is read once at start-up into a typed Settings; each library is then handed
// only the typed values it needs (the mailer its MailSettings, the courier its RetryPolicy,
// the agent watch its SilenceLimit, the incident ledger its Policy), so no library reads a key
// by its name.
//
// Settings        — the typed values. `port` stays absent or empty as found: start-up turns
//                   that into its fatal message when it comes to listen.
// ReadSettings()  — reads the table's keys from the parameter map, in the table's order;
//                   a value that does not pass its check gets its default, and a warning
//                   (Settings::warnings: the key's message and the value) that start-up logs
//                   at WARN (LogSettingWarnings()) and trelvikctl check shows. systemHostname
//                   stands in for the kernel's host name (the hostname key's default).
// SettingKeys()   — the keys, in the table's order.
// SettingTable()  — each key with what it must be, what holds without it, the WARN message a
//                   bad value gets (empty: every value is taken), and whether its value is a
//                   secret (never shown), for the operator's check.
// ModuleData, ReadModuleDatabase() — start-up's reads of the module database at a path: the
//                   handle, the parameter table, the services. The error is start-up's fatal
//                   message (a missing file names the path).
// ConfiguredPort()— the port to listen on; the error is start-up's fatal message for a
//                   trelvik_port that is missing or empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/ledger.h"
#include "mailer/mailer.h"
#include "mailer/schedule.h"
#include "moduledb/moduledb.h"

namespace control {

// agent_silence_seconds: the agent watch's limits as they are, one fixed limit, or none.
struct SilenceLimit {
  enum class Kind { Default, Fixed, Off };
  Kind kind = Kind::Default;
  std::uint64_t seconds = 0;  // Fixed only: replaces both default limits
  bool operator==(const SilenceLimit&) const = default;
};

struct SettingWarning {
  std::string_view key;
  std::string_view message;
  std::string value;
  bool operator==(const SettingWarning&) const = default;
};

struct Settings {
  std::vector<SettingWarning> warnings;  // values not taken, in the table's order
  std::optional<std::string> port;
  std::string monitLogin;
  std::string monitPassword;
  mailer::MailSettings mail;
  mailer::RetryPolicy retry;
  SilenceLimit silence;
  alerts::Policy incidents;
};

Settings ReadSettings(const moduledb::Config& config, const std::string& systemHostname);
void LogSettingWarnings(const Settings& settings);
std::vector<std::string_view> SettingKeys();

struct SettingInfo {
  std::string_view name;
  std::string_view type;
  std::string_view byDefault;
  std::string_view badValue;
  bool secret = false;
};
std::vector<SettingInfo> SettingTable();

struct ModuleData {
  moduledb::Db db;
  moduledb::Config config;
  moduledb::Services services;
};
util::Result<ModuleData> ReadModuleDatabase(const std::string& path);
util::Result<std::string> ConfiguredPort(const Settings& settings);

}  // namespace control
