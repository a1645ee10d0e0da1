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
// ReadSettingsFile() — the settings file (/etc/trelvik/trelvik.conf): "key = value" lines, blank
//                   lines and "#" comments; a missing file sets nothing. Each line it can't take,
//                   and a file it can't read, is a note (a WARN at start-up), never an error.
// ModuleData, ReadModuleDatabase() — start-up's reads of the module database at a path: the
//                   handle, the parameter table merged with the settings file (the module
//                   database's value wins where both set a key), where each value came from,
//                   the services. The error is start-up's fatal message (a missing file names the
//                   path).
// LogSettingsFileNotes() — each note of the settings file, at WARN.
// ConfiguredPort()— the port to listen on; the error is start-up's fatal message for a
//                   trelvik_port that is missing or empty.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/ledger.h"
#include "control/http_url.h"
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
  std::string metricsFile;  // empty: none written
  std::optional<HttpUrl> heartbeat;
  std::uint64_t heartbeatSeconds = 60;
  std::vector<HttpUrl> alertmanagers;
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

// A line of the settings file that was not taken, or the whole file when it could not be read
// (line 0).
struct SettingsFileNote {
  std::string message;
  std::string path;
  std::size_t line = 0;
  std::string detail;  // the line, or the error
  bool operator==(const SettingsFileNote&) const = default;
};

struct SettingsFile {
  moduledb::Config values;
  std::vector<SettingsFileNote> notes;
};
SettingsFile ReadSettingsFile(const std::string& path);

enum class SettingSource { ModuleDatabase, SettingsFile };

struct ModuleData {
  moduledb::Db db;
  moduledb::Config config;                         // both merged: what the settings are read from
  std::map<std::string, SettingSource> sources{};  // where each key of config came from
  std::vector<SettingsFileNote> fileNotes{};
  moduledb::Services services;
};
util::Result<ModuleData> ReadModuleDatabase(const std::string& path, const std::string& settingsFile);
void LogSettingsFileNotes(const std::vector<SettingsFileNote>& notes);
util::Result<std::string> ConfiguredPort(const Settings& settings);

}  // namespace control
