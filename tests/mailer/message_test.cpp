#include "mailer/message.h"

#include <gtest/gtest.h>

#include "peers.h"
#include "util/strings.h"

namespace mailer {
namespace {

using mailer_test::ScopedEnv;

util::LocalTime At(int year, int month, int day, int hour, int minute, long offset, std::string zone) {
  return util::LocalTime{year, month, day, hour, minute, 42, offset, std::move(zone)};
}

TEST(MessageDate, NamedZonesByNameOthersByOffset) {
  struct Case {
    util::LocalTime t;
    const char* want;
  };
  const Case cases[] = {
      {At(2024, 3, 5, 15, 7, 3600, "CET"), "05 Mar 24 15:07 CET"},
      {At(2005, 12, 31, 0, 0, 0, "UTC"), "31 Dec 05 00:00 UTC"},
      {At(2024, 3, 5, 17, 7, 10800, "+03"), "05 Mar 24 17:07 +0300"},
      {At(2024, 3, 5, 10, 37, -12600, "-0330"), "05 Mar 24 10:37 -0330"},
      {At(2024, 3, 5, 10, 37, 19800, ""), "05 Mar 24 10:37 +0530"},
      {At(2024, 3, 5, 10, 37, 0, ""), "05 Mar 24 10:37 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMessageDate(c.t), c.want);
}

TEST(MessageDate, UsesTheHostZone) {
  constexpr std::int64_t kMarch5 = 1709647629;  // 2024-03-05 14:07:09 UTC
  {
    ScopedEnv tz("TZ", "Europe/Berlin");
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "05 Mar 24 15:07 CET");
  }
  {
    ScopedEnv tz("TZ", "Asia/Istanbul");  // named "+03" by the zone data
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "05 Mar 24 17:07 +0300");
  }
}

TEST(Message, SevenHeaderLinesThenTheBody) {
  const std::string body =
      "The nginx service on host web1 is down.\r\nThe problem was discovered on Mar 05, 2024 03:07 PM.";
  const std::string got = buildMessage("vardell@web1", "root@web1, ops@example.com", "nginx on web1 is down", body,
                                       At(2024, 3, 5, 15, 7, 3600, "CET"));
  EXPECT_EQ(got,
            "From: vardell@web1\r\n"
            "To: root@web1, ops@example.com\r\n"
            "Subject: =?UTF-8?B?bmdpbnggb24gd2ViMSBpcyBkb3du?=\r\n"
            "Date: 05 Mar 24 15:07 CET\r\n"
            "X-Mailer: trelvik 1.0\r\n"
            "Content-Type: text/plain; charset=\"UTF-8\"\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n" +
                body);
}

// The Subject line of a built message, without its line end.
std::string SubjectLine(const std::string& message) {
  const std::size_t start = message.find("\r\nSubject: ") + 2;
  return message.substr(start, message.find("\r\n", start) - start);
}

TEST(Message, SubjectIsAlwaysOneEncodedWordOnOneLine) {
  const std::string german = "Speicherplatz auf /home über dem Schwellenwert – Größe";
  const std::string longSubject(200, 'x');
  const std::string injected = "nginx\r\nBcc: victim@example.com\r\n\r\nbody";
  for (const std::string& subject : {german, longSubject, injected, std::string()}) {
    SCOPED_TRACE(subject);
    const std::string m = buildMessage("a@b", "c@d", subject, "body", At(2024, 1, 2, 3, 4, 0, "UTC"));
    EXPECT_EQ(SubjectLine(m), "Subject: =?UTF-8?B?" + util::Base64Encode(subject) + "?=");
    EXPECT_EQ(m.find("\r\n\r\n"), m.find("Content-Transfer-Encoding: 8bit\r\n\r\n") + 31);
    EXPECT_EQ(m.find("Bcc"), std::string::npos);
  }
  EXPECT_EQ(util::Base64Encode("über"), "w7xiZXI=");
}

}  // namespace
}  // namespace mailer
