/*
 * Checks how Mailer::New() turns configuration keys into host name, addresses and server list, and
 * what it uses when a key is absent. The host name is settled first, because the default sender
 * and recipient are built from it.
 */
#include <gtest/gtest.h>

#include "mailer/mailer.h"
#include "util/sys.h"

namespace mailer {
namespace {

struct Case {
  const char* label;
  moduledb::Config config;
  std::string hostname, sender, recipient;
  std::vector<std::string> servers;
};

TEST(MailerNew, SettingsAndTheirDefaults) {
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
    // Passing the host name makes the expected addresses the same on every machine; a hostname key
    // still overrides it.
    const Mailer m = Mailer::New(c.config, "web1");
    EXPECT_EQ(m.hostname(), c.hostname);
    EXPECT_EQ(m.sender(), c.sender);
    EXPECT_EQ(m.recipient(), c.recipient);
    EXPECT_EQ(m.mailServers(), c.servers);
  }
}

// With no host name passed, the result must match what the system reports, unless the hostname key
// is set.
TEST(MailerNew, SystemHostNameByDefault) {
  const auto system = util::sys::HostName();
  ASSERT_TRUE(system.has_value()) << system.error().text;
  const Mailer m = Mailer::New({});
  EXPECT_EQ(m.hostname(), *system);
  EXPECT_EQ(m.sender(), "vardell@" + *system);
  EXPECT_EQ(Mailer::New({{"hostname", "h"}}).hostname(), "h");
}

}  // namespace
}  // namespace mailer
