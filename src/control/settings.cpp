#include "control/settings.h"

#include <fcntl.h>

#include <cerrno>

#include "util/fd.h"
#include "util/log.h"
#include "util/strings.h"
#include "util/sys.h"

namespace control {

namespace {

// What a key's value came to.
enum class Taken { Yes, Bad };

// The raw values of the keys whose defaults depend on each other (the addresses default to
// names at the host name), settled once every key is read.
struct Raw {
  std::optional<std::string> hostname, sender, recipient;
};

struct Key {
  const char* name;
  const char* type;       // what the value must be
  const char* byDefault;  // what holds when the key is absent (or, for a WARN, bad)
  const char* badValue;   // the WARN message for a value that fails the check; nullptr: every value is taken
  Taken (*take)(Settings& s, Raw& raw, const std::string& value);
  bool secret = false;  // never shown: trelvikctl check masks it
};

// A key whose value is taken as it is, into a field of the settings or of the raw values.
template <auto field>
Taken asIs(Settings& s, Raw&, const std::string& value) {
  s.*field = value;
  return Taken::Yes;
}

template <auto field>
Taken rawAsIs(Settings&, Raw& raw, const std::string& value) {
  raw.*field = value;
  return Taken::Yes;
}

Taken wholeSeconds(const std::string& value, std::uint64_t& out) {
  const auto seconds = util::ParseWholeNumber(value);
  if (!seconds) return Taken::Bad;
  out = *seconds;
  return Taken::Yes;
}

// Whole minutes within a range, kept as seconds.
Taken minutesIn(const std::string& value, std::uint64_t lowest, std::uint64_t highest, std::uint64_t& seconds) {
  const auto n = util::ParseWholeNumber(value);
  if (!n || *n < lowest || *n > highest) return Taken::Bad;
  seconds = *n * 60;
  return Taken::Yes;
}

// The one table. A key that is present decides, even with an empty value, except where its
// check says otherwise.
constexpr Key kKeys[] = {
    {"trelvik_port", "TCP port on 127.0.0.1", "the collector does not start", nullptr, asIs<&Settings::port>},
    {"monit_login", "text", "empty", nullptr, asIs<&Settings::monitLogin>},
    {"monit_password", "text", "empty", nullptr, asIs<&Settings::monitPassword>, true},
    {"hostname", "text, verbatim", "the system's host name", nullptr, rawAsIs<&Raw::hostname>},
    {"email_from", "text, verbatim", "vardell@HOSTNAME", nullptr, rawAsIs<&Raw::sender>},
    {"email_to", "text, verbatim", "root@HOSTNAME", nullptr, rawAsIs<&Raw::recipient>},
    {"mail_servers", "host[:port] entries split at every comma, each trimmed, empty ones kept", "localhost:25", nullptr,
     [](Settings& s, Raw&, const std::string& v) {
       s.mail.servers.clear();
       for (std::string_view piece : util::Split(v, ',')) s.mail.servers.emplace_back(util::TrimSpace(piece));
       return Taken::Yes;
     }},
    {"mail_tls", "auto, verify, required or off", "auto", "Invalid mail_tls, using the default",
     [](Settings& s, Raw&, const std::string& v) {
       for (const auto policy :
            {mailer::TlsPolicy::Auto, mailer::TlsPolicy::Verify, mailer::TlsPolicy::Required, mailer::TlsPolicy::Off}) {
         if (v == mailer::tlsPolicyName(policy)) {
           s.mail.tls = policy;
           return Taken::Yes;
         }
       }
       return Taken::Bad;
     }},
    {"agent_silence_seconds", "whole seconds; 0 turns the silence alert off",
     "three poll intervals, at least 300 s; 900 s before the first report",
     "Invalid agent_silence_seconds, using the default limits",
     [](Settings& s, Raw&, const std::string& v) {
       std::uint64_t seconds = 0;
       if (wholeSeconds(v, seconds) == Taken::Bad) return Taken::Bad;
       s.silence =
           seconds == 0 ? SilenceLimit{SilenceLimit::Kind::Off, 0} : SilenceLimit{SilenceLimit::Kind::Fixed, seconds};
       return Taken::Yes;
     }},
    {"mail_retry_seconds", "whole seconds, at most the 3 days an alert may wait; 0 turns retries off", "60",
     "Invalid mail_retry_seconds, using the default",
     [](Settings& s, Raw&, const std::string& v) {
       std::uint64_t seconds = 0;
       // A wait longer than an alert may live would be a typo, not a choice: no alert lives
       // long enough to see it.
       if (wholeSeconds(v, seconds) == Taken::Bad ||
           seconds > static_cast<std::uint64_t>(s.retry.giveUpAfter.count())) {
         return Taken::Bad;
       }
       s.retry.first = std::chrono::seconds(seconds);
       s.retry.longest = std::max(s.retry.longest, s.retry.first);
       return Taken::Yes;
     }},
    {"alert_flap_changes", "whole number of state changes, at least 2; 0 turns flap detection off", "6",
     "Invalid alert_flap_changes, using the default",
     [](Settings& s, Raw&, const std::string& v) {
       const auto n = util::ParseWholeNumber(v);
       if (!n || *n == 1 || *n > 1000) return Taken::Bad;
       s.incidents.flapChanges = static_cast<unsigned>(*n);
       return Taken::Yes;
     }},
    {"alert_flap_minutes", "whole minutes, 1 to 1440", "30", "Invalid alert_flap_minutes, using the default",
     [](Settings& s, Raw&, const std::string& v) { return minutesIn(v, 1, 1440, s.incidents.flapSeconds); }},
    {"alert_burst_mails", "whole number of mails; 0 turns the limit off", "10",
     "Invalid alert_burst_mails, using the default",
     [](Settings& s, Raw&, const std::string& v) {
       const auto n = util::ParseWholeNumber(v);
       if (!n || *n > 100000) return Taken::Bad;
       s.incidents.burstMails = static_cast<unsigned>(*n);
       return Taken::Yes;
     }},
    {"alert_burst_minutes", "whole minutes, 1 to 1440", "5", "Invalid alert_burst_minutes, using the default",
     [](Settings& s, Raw&, const std::string& v) { return minutesIn(v, 1, 1440, s.incidents.burstSeconds); }},
    {"alert_reminder_minutes", "whole minutes; 0 turns reminders off", "1440",
     "Invalid alert_reminder_minutes, using the default",
     [](Settings& s, Raw&, const std::string& v) { return minutesIn(v, 0, 525600, s.incidents.reminderSeconds); }},
    // node_exporter's textfile collector reads "*.prom" in its folder (Debian's:
    // /var/lib/prometheus/node-exporter); the collector never makes that folder.
    {"metrics_file", "an absolute path ending in .prom; empty: no metrics", "empty: no metrics",
     "Invalid metrics_file, no metrics are written",
     [](Settings& s, Raw&, const std::string& v) {
       if (v.empty()) return Taken::Yes;
       if (v.front() != '/' || !v.ends_with(".prom") || v.find('\n') != std::string::npos) return Taken::Bad;
       s.metricsFile = v;
       return Taken::Yes;
     }},
    // A dead man's switch: Healthchecks.io's ping URL, or Uptime Kuma's push URL.
    {"heartbeat_url", "an http:// or https:// URL; empty: no heartbeat", "empty: no heartbeat",
     "Invalid heartbeat_url, no heartbeat is sent",
     [](Settings& s, Raw&, const std::string& v) {
       if (v.empty()) return Taken::Yes;
       auto url = ParseHttpUrl(v);
       if (!url) return Taken::Bad;
       s.heartbeat = std::move(*url);
       return Taken::Yes;
     },
     // Whoever has it can ping in the host's name: shown masked, never logged.
     true},
    {"heartbeat_seconds", "whole seconds between pings, 5 to 86400", "60",
     "Invalid heartbeat_seconds, using the default",
     [](Settings& s, Raw&, const std::string& v) {
       const auto n = util::ParseWholeNumber(v);
       if (!n || *n < 5 || *n > 86400) return Taken::Bad;
       s.heartbeatSeconds = *n;
       return Taken::Yes;
     }},
    // Every member of an Alertmanager cluster gets every alert, as its client contract asks.
    {"alertmanager_urls", "http:// or https:// base URLs, comma-separated", "empty: no alerts to Alertmanager",
     "Invalid alertmanager_urls, no alerts are sent to Alertmanager",
     [](Settings& s, Raw&, const std::string& v) {
       std::vector<HttpUrl> urls;
       for (std::string_view piece : util::Split(v, ',')) {
         piece = util::TrimSpace(piece);
         if (piece.empty()) continue;
         auto url = ParseHttpUrl(piece);
         if (!url) return Taken::Bad;
         urls.push_back(std::move(*url));
       }
       s.alertmanagers = std::move(urls);
       return Taken::Yes;
     }},
};

}  // namespace

Settings ReadSettings(const moduledb::Config& config, const std::string& systemHostname) {
  Settings s;
  Raw raw;
  for (const Key& key : kKeys) {
    const auto it = config.find(key.name);
    if (it == config.end()) continue;
    if (key.take(s, raw, it->second) == Taken::Bad) s.warnings.push_back({key.name, key.badValue, it->second});
  }
  s.mail.hostname = raw.hostname.value_or(systemHostname);
  s.mail.sender = raw.sender.value_or("vardell@" + s.mail.hostname);
  s.mail.recipient = raw.recipient.value_or("root@" + s.mail.hostname);
  return s;
}

void LogSettingWarnings(const Settings& settings) {
  for (const SettingWarning& w : settings.warnings) util::log::Warn(w.message, {{"value", w.value}});
}

std::vector<std::string_view> SettingKeys() {
  std::vector<std::string_view> out;
  for (const Key& key : kKeys) out.emplace_back(key.name);
  return out;
}

std::vector<SettingInfo> SettingTable() {
  std::vector<SettingInfo> out;
  for (const Key& key : kKeys) {
    out.push_back(
        SettingInfo{key.name, key.type, key.byDefault, key.badValue != nullptr ? key.badValue : "", key.secret});
  }
  return out;
}

namespace {

// A settings file is a few dozen lines; anything much larger is not one.
constexpr std::size_t kSettingsFileLimit = 64 * 1024;

util::Result<std::string> readSmallFile(const std::string& path) {
  TRY(util::UniqueFd fd, util::sys::Open(path, O_RDONLY | O_CLOEXEC));
  std::string out;
  char buf[4096];
  for (;;) {
    TRY(const std::size_t n, util::sys::Read(fd.get(), buf, path));
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > kSettingsFileLimit) return util::Fail("larger than 64 KiB");
  }
}

}  // namespace

// A fleet's configuration management writes this file; the panel writes the module database.
// The value is the rest of the line after "=", without the spaces around it: no quotes, and a
// "#" inside a value is part of it (a password may hold one).
SettingsFile ReadSettingsFile(const std::string& path) {
  SettingsFile out;
  auto text = readSmallFile(path);
  if (!text) {
    if (text.error().code != ENOENT) {
      out.notes.push_back({"Failed to read the settings file", path, 0, text.error().text});
    }
    return out;
  }
  std::size_t number = 0;
  for (std::string_view rest = *text; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    ++number;
    line = util::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    const std::string_view key = eq == std::string_view::npos ? line : util::TrimSpace(line.substr(0, eq));
    if (eq == std::string_view::npos || key.empty()) {
      out.notes.push_back({"Ignored a line of the settings file", path, number, std::string(line)});
      continue;
    }
    // The last line that sets a key wins, as with the module's own parameters.
    out.values[std::string(key)] = std::string(util::TrimSpace(line.substr(eq + 1)));
  }
  return out;
}

util::Result<ModuleData> ReadModuleDatabase(const std::string& path, const std::string& settingsFile) {
  auto db = moduledb::Connect(path);
  if (!db) return util::Fail("Failed to connect to the SQLite database: ", db.error());
  auto config = db->GetConfig();
  if (!config) return util::Fail("Failed to fetch data from the SQLite database: ", config.error());
  auto services = db->GetServices();
  if (!services) return util::Fail("Failed to fetch services from the SQLite database: ", services.error());
  SettingsFile file = ReadSettingsFile(settingsFile);
  std::map<std::string, SettingSource> sources;
  for (const auto& [key, value] : *config) sources[key] = SettingSource::ModuleDatabase;
  for (auto& [key, value] : file.values) {
    if (config->contains(key)) continue;  // the panel's own value wins
    sources[key] = SettingSource::SettingsFile;
    config->emplace(key, std::move(value));
  }
  return ModuleData{std::move(*db), std::move(*config), std::move(sources), std::move(file.notes),
                    std::move(*services)};
}

void LogSettingsFileNotes(const std::vector<SettingsFileNote>& notes) {
  for (const SettingsFileNote& n : notes) {
    if (n.line == 0) {
      util::log::Warn(n.message, {{"path", n.path}, {"error", n.detail}});
    } else {
      util::log::Warn(n.message, {{"path", n.path}, {"line", n.line}, {"text", n.detail}});
    }
  }
}

// An empty value is refused too: the listener would take it as "any port", and the agent,
// told the configured port, could never reach the collector; the only sign would be the
// silence alert a quarter of an hour later.
util::Result<std::string> ConfiguredPort(const Settings& settings) {
  if (!settings.port) return util::Fail("Cannot start server: 'trelvik_port' does not exist in the database");
  if (settings.port->empty()) return util::Fail("Cannot start server: 'trelvik_port' is empty in the database");
  return *settings.port;
}

}  // namespace control
