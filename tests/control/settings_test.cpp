// The settings table: every key's default, what its value is taken as, and the WARN line of
// a value that fails its check.
#include "control/settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <map>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/log.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using test_support::LogCapture;

TEST(Settings, MailKeysAndTheirDefaults) {
  struct Case {
    const char* label;
    moduledb::Config config;
    std::string hostname, sender, recipient;
    std::vector<std::string> servers;
  };
  // An absent key and an empty one differ. Without email_from the sender is built from the
  // hostname, even an empty one ("vardell@"), while an empty email_from is used as it is. The
  // server list is split at commas and each piece trimmed, the no-break space included, but pieces
  // left empty stay: "relay1,,relay2" gives three entries. An absent list gives "localhost:25", an
  // empty one a single empty entry.
  const Case cases[] = {
      {"no mail keys", {{"monit_login", "m"}}, "web1", "vardell@web1", "root@web1", {"localhost:25"}},
      {"hostname key drives the default addresses",
       {{"hostname", "panel.example.com"}},
       "panel.example.com",
       "vardell@panel.example.com",
       "root@panel.example.com",
       {"localhost:25"}},
      {"present but empty values are used",
       {{"hostname", ""}, {"email_from", ""}, {"email_to", ""}},
       "",
       "",
       "",
       {"localhost:25"}},
      {"empty hostname key", {{"hostname", ""}}, "", "vardell@", "root@", {"localhost:25"}},
      {"addresses verbatim",
       {{"email_from", " Alerts <a@x> "}, {"email_to", "root@x, ops@y"}},
       "web1",
       " Alerts <a@x> ",
       "root@x, ops@y",
       {"localhost:25"}},
      {"servers trimmed",
       {{"mail_servers", "relay1:587, relay2"}},
       "web1",
       "vardell@web1",
       "root@web1",
       {"relay1:587", "relay2"}},
      {"empty pieces kept",
       {{"mail_servers", "relay1,,relay2"}},
       "web1",
       "vardell@web1",
       "root@web1",
       {"relay1", "", "relay2"}},
      {"empty value is one empty entry", {{"mail_servers", ""}}, "web1", "vardell@web1", "root@web1", {""}},
      {"white space only",
       {{"mail_servers", " \t, [::1]:2525 ,\u00a0"}},
       "web1",
       "vardell@web1",
       "root@web1",
       {"", "[::1]:2525", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // "web1" stands for the machine's own name, used when the hostname key is absent.
    const mailer::MailSettings m = ReadSettings(c.config, "web1").mail;
    EXPECT_EQ(m.hostname, c.hostname);
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.recipient, c.recipient);
    EXPECT_EQ(m.servers, c.servers);
  }
}

TEST(Settings, PortAndCredentialsAsFound) {
  const Settings none = ReadSettings({}, "web1");
  // The port stays optional so that an absent key can be told from one set to nothing; the two
  // credentials are plain empty strings when absent.
  EXPECT_EQ(none.port, std::nullopt);
  EXPECT_EQ(none.monitLogin, "");
  EXPECT_EQ(none.monitPassword, "");
  const Settings some =
      ReadSettings({{"trelvik_port", ""}, {"monit_login", "monit"}, {"monit_password", " s e c r e t "}}, "web1");
  EXPECT_EQ(some.port, std::optional<std::string>(""));
  EXPECT_EQ(some.monitLogin, "monit");
  // Spaces may belong to a password, so unlike the server names it is not trimmed.
  EXPECT_EQ(some.monitPassword, " s e c r e t ");
}

TEST(Settings, AgentSilenceSecondsWholeSecondsZeroOrTheDefaults) {
  struct Case {
    const char* value;  // nullptr: the key is absent
    SilenceLimit want;
    bool warned;
  };
  const SilenceLimit defaults{};
  // Only digits count: a sign, a space, a unit or a fraction makes the value invalid. Leading
  // zeros are allowed, and any run of zeros means Off. 18446744073709551615 is the largest 64-bit
  // value and is kept as a fixed limit; one more overflows and falls back to the defaults with a
  // warning.
  const Case cases[] = {
      {nullptr, defaults, false},
      {"600", {SilenceLimit::Kind::Fixed, 600}, false},
      {"0600", {SilenceLimit::Kind::Fixed, 600}, false},
      {"18446744073709551615", {SilenceLimit::Kind::Fixed, std::numeric_limits<std::uint64_t>::max()}, false},
      {"0", {SilenceLimit::Kind::Off, 0}, false},
      {"000", {SilenceLimit::Kind::Off, 0}, false},
      {"", defaults, true},
      {" 600", defaults, true},
      {"600 ", defaults, true},
      {"600s", defaults, true},
      {"+600", defaults, true},
      {"-1", defaults, true},
      {"1.5", defaults, true},
      {"off", defaults, true},
      {"18446744073709551616", defaults, true},
  };
  for (const Case& c : cases) {
    // The null pointer is handled apart, as a std::string can't be built from it. The quotes make
    // leading and trailing spaces visible in the trace.
    SCOPED_TRACE(c.value == nullptr ? "absent" : std::string("\"") + c.value + "\"");
    moduledb::Config config{{"hostname", "web1"}};
    if (c.value != nullptr) config.emplace("agent_silence_seconds", c.value);
    const Settings s = ReadSettings(config, "web1");
    EXPECT_EQ(s.silence, c.want);
    if (c.warned) {
      // The warning keeps the value as it was written, for the operator to find it again.
      EXPECT_EQ(s.warnings,
                (std::vector<SettingWarning>{
                    {"agent_silence_seconds", "Invalid agent_silence_seconds, using the default limits", c.value}}));
      // Start-up logs it as it always did.
      LogCapture log;
      // ReadSettings only collects warnings; this call writes them. The capture starts just before
      // it, so a single line is expected.
      LogSettingWarnings(s);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{"level=WARN msg=\"Invalid agent_silence_seconds, using the "
                                                      "default limits\" value=" +
                                                      util::log::formatValue(c.value)});
    } else {
      EXPECT_TRUE(s.warnings.empty());
    }
  }
}

TEST(Settings, MailRetrySecondsWholeSecondsAndWarnsOnAnythingElse) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds first;
    bool warns;
  };
  // 0 is a valid first delay here and raises no warning. Empty, signed, spaced, suffixed or
  // overflowing values all give 60 s and one warning.
  const Case cases[] = {
      {std::nullopt, 60s, false}, {"0", 0s, false},  {"2", 2s, false},
      {"3600", 3600s, false},     {"", 60s, true},   {"-5", 60s, true},
      {" 5", 60s, true},          {"5s", 60s, true}, {"99999999999999999999", 60s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    moduledb::Config config;
    if (c.value) config["mail_retry_seconds"] = *c.value;
    const Settings s = ReadSettings(config, "web1");
    EXPECT_EQ(s.retry.first, c.first);
    // The longest delay is 900 s unless the first is longer: 60 s gives 900 s, and 3600 s gives
    // 3600 s, so the upper limit never falls below the starting delay.
    EXPECT_EQ(s.retry.longest, std::max<std::chrono::seconds>(900s, c.first));
    EXPECT_EQ(s.warnings.size(), c.warns ? 1U : 0U);
    if (c.warns) {
      EXPECT_EQ(s.warnings[0].message, "Invalid mail_retry_seconds, using the default");
    }
  }
}

// The keys that are one of a few words or a whole number in a range: the value taken, or a
// WARN and the default for anything else.
TEST(Settings, TlsPolicyAndIncidentLimitsTakeTheirValuesOrWarn) {
  struct Case {
    const char* key;
    const char* value;
    std::uint64_t want;  // the typed value the case looks at
    bool warns;
  };
  // Each reader turns its setting into the same unsigned type, so that one table can hold enum
  // values, counts and seconds alike.
  const auto tls = [](const Settings& s) { return static_cast<std::uint64_t>(s.mail.tls); };
  const auto flapChanges = [](const Settings& s) { return std::uint64_t{s.incidents.flapChanges}; };
  const auto flapSeconds = [](const Settings& s) { return s.incidents.flapSeconds; };
  const auto burstMails = [](const Settings& s) { return std::uint64_t{s.incidents.burstMails}; };
  const auto burstSeconds = [](const Settings& s) { return s.incidents.burstSeconds; };
  const auto reminder = [](const Settings& s) { return s.incidents.reminderSeconds; };
  // A key used in the cases needs its reader here, since at() throws for one that is missing.
  const std::map<std::string, std::function<std::uint64_t(const Settings&)>> read = {
      {"mail_tls", tls},
      {"alert_flap_changes", flapChanges},
      {"alert_flap_minutes", flapSeconds},
      {"alert_burst_mails", burstMails},
      {"alert_burst_minutes", burstSeconds},
      {"alert_reminder_minutes", reminder},
  };
  using mailer::TlsPolicy;
  // The words of mail_tls are matched exactly, so "Off" is refused and gives Auto. Keys in minutes
  // are stored in seconds: 2 becomes 120 and 60 becomes 3600. A flap window of 0 or 1441 minutes
  // is out of range and gives 1800 s. Zero is allowed for the counts and the reminder, but a
  // single flap change is not: 1 gives the default of 6.
  const Case cases[] = {
      {"mail_tls", "auto", static_cast<std::uint64_t>(TlsPolicy::Auto), false},
      {"mail_tls", "verify", static_cast<std::uint64_t>(TlsPolicy::Verify), false},
      {"mail_tls", "required", static_cast<std::uint64_t>(TlsPolicy::Required), false},
      {"mail_tls", "off", static_cast<std::uint64_t>(TlsPolicy::Off), false},
      {"mail_tls", "Off", static_cast<std::uint64_t>(TlsPolicy::Auto), true},
      {"mail_tls", "", static_cast<std::uint64_t>(TlsPolicy::Auto), true},
      {"alert_flap_changes", "3", 3, false},
      {"alert_flap_changes", "0", 0, false},
      {"alert_flap_changes", "1", 6, true},
      {"alert_flap_minutes", "1", 60, false},
      {"alert_flap_minutes", "0", 1800, true},
      {"alert_flap_minutes", "1441", 1800, true},
      {"alert_burst_mails", "0", 0, false},
      {"alert_burst_mails", "x", 10, true},
      {"alert_burst_minutes", "2", 120, false},
      {"alert_reminder_minutes", "0", 0, false},
      {"alert_reminder_minutes", "60", 3600, false},
      {"alert_reminder_minutes", "-1", 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    const Settings s = ReadSettings(moduledb::Config{{c.key, c.value}}, "web1");
    EXPECT_EQ(read.at(c.key)(s), c.want);
    // Each configuration holds one key, so a second warning would mean that an absent key had been
    // complained about.
    EXPECT_EQ(s.warnings.size(), c.warns ? 1U : 0U);
    if (c.warns) {
      EXPECT_EQ(s.warnings[0].message, std::string("Invalid ") + c.key + ", using the default");
    }
  }
}

// The table itself says which values are secrets, for the operator's check to mask: the
// agent's password alone.
TEST(Settings, TheTableMarksTheSecretKeys) {
  std::vector<std::string_view> secret;
  for (const SettingInfo& key : SettingTable()) {
    if (key.secret) secret.push_back(key.name);
  }
  EXPECT_EQ(secret, (std::vector<std::string_view>{"monit_password", "heartbeat_url"}));
}

// The settings file: its lines as a fleet's configuration management writes them; a file that
// is not there sets nothing, one that can't be read is a note, never a stop.
TEST(SettingsFile, LinesCommentsAndFilesThatAreNotThere) {
  test_support::TempDir dir;
  const std::string path = dir.File("trelvik.conf");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // it is read. The text covers spaces around key and value, a "#" inside a value, which starts no
  // comment there, a repeated key and a key with an empty value.
  std::ofstream(path) << "# comment\n\n  mail_servers =  a:25, b:587 \nmonit_password=pa#ss word\n"
                         "=no key\nwords only\nmail_tls = verify\nmail_tls = off\nemail_to =\n";
  const SettingsFile f = ReadSettingsFile(path);
  // The later mail_tls line wins, so "off" remains. The empty email_to is present in the map,
  // which ReadSettings treats differently from an absent key.
  EXPECT_EQ(
      f.values,
      (moduledb::Config{
          {"mail_servers", "a:25, b:587"}, {"monit_password", "pa#ss word"}, {"mail_tls", "off"}, {"email_to", ""}}));
  EXPECT_EQ(f.notes, (std::vector<SettingsFileNote>{{"Ignored a line of the settings file", path, 5, "=no key"},
                                                    {"Ignored a line of the settings file", path, 6, "words only"}}));

  const SettingsFile missing = ReadSettingsFile(dir.File("none.conf"));
  EXPECT_TRUE(missing.values.empty());
  EXPECT_TRUE(missing.notes.empty()) << "a missing file is nothing set";

  // A folder exists but can't be read as a file, which sets it apart from the missing file above:
  // it leaves a note.
  const SettingsFile folder = ReadSettingsFile(dir.Mkdir("a-folder"));
  EXPECT_TRUE(folder.values.empty());
  ASSERT_EQ(folder.notes.size(), 1U);
  EXPECT_EQ(folder.notes[0].message, "Failed to read the settings file");
  // 0 marks a note about the file as a whole, as real lines start at 1.
  EXPECT_EQ(folder.notes[0].line, 0U);
}

}  // namespace
}  // namespace control
