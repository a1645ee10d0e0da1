#include "mailer/message.h"

#include <gtest/gtest.h>

#include "peers.h"
#include "util/strings.h"

namespace mailer {
namespace {

using mailer_test::ScopedEnv;

util::LocalTime At(int year, int month, int day, int hour, int minute, int weekday, long offset, std::string zone) {
  util::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = 42;
  t.weekday = weekday;
  t.offsetSeconds = offset;
  t.zone = std::move(zone);
  return t;
}

TEST(MessageDate, Rfc5322WithTheZoneNameAsAComment) {
  struct Case {
    util::LocalTime t;
    const char* want;
  };
  const Case cases[] = {
      {At(2024, 3, 5, 15, 7, 2, 3600, "CET"), "Tue, 05 Mar 2024 15:07:42 +0100 (CET)"},
      {At(2005, 12, 31, 0, 0, 6, 0, "UTC"), "Sat, 31 Dec 2005 00:00:42 +0000 (UTC)"},
      // Zones that the zone data names by their offset get no comment.
      {At(2024, 3, 5, 17, 7, 2, 10800, "+03"), "Tue, 05 Mar 2024 17:07:42 +0300"},
      {At(2024, 3, 5, 10, 37, 2, -12600, "-0330"), "Tue, 05 Mar 2024 10:37:42 -0330"},
      {At(2024, 3, 5, 10, 37, 2, 19800, ""), "Tue, 05 Mar 2024 10:37:42 +0530"},
      {At(2026, 12, 15, 16, 18, 2, 0, ""), "Tue, 15 Dec 2026 16:18:42 +0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatMessageDate(c.t), c.want);
}

TEST(MessageDate, UsesTheHostZone) {
  constexpr std::int64_t kMarch5 = 1709647629;  // 2024-03-05 14:07:09 UTC, a Tuesday
  {
    ScopedEnv tz("TZ", "Europe/Berlin");
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "Tue, 05 Mar 2024 15:07:09 +0100 (CET)");
  }
  {
    ScopedEnv tz("TZ", "Asia/Istanbul");  // named "+03" by the zone data
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "Tue, 05 Mar 2024 17:07:09 +0300");
  }
  {
    ScopedEnv tz("TZ", "America/St_Johns");  // west of UTC by three and a half hours
    EXPECT_EQ(formatMessageDate(util::ToLocal(kMarch5)), "Tue, 05 Mar 2024 10:37:09 -0330 (NST)");
  }
}

TEST(MessageId, UniqueAndWellFormed) {
  const std::string a = newMessageId(1709647629, "web1.example.com");
  const std::string b = newMessageId(1709647629, "web1.example.com");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("<1709647629.")) << a;
  EXPECT_TRUE(a.ends_with("@web1.example.com>")) << a;
  EXPECT_EQ(a.size(), std::string("<1709647629.0123456789abcdef@web1.example.com>").size()) << a;
  // A configured host name that could not stand in an address is not copied into the header.
  for (const char* host : {"", "web 1", "web1>\r\nBcc: x", ".web1", "web1."}) {
    EXPECT_TRUE(newMessageId(1, host).ends_with("@localhost>")) << host;
  }
}

TEST(Message, HeaderLinesThenTheBody) {
  const std::string body =
      "The nginx service on host web1 is down.\r\nThe problem was discovered on Mar 05, 2024 03:07 PM.";
  const std::string got =
      buildMessage(MessageHeader{"vardell@web1", "root@web1, ops@example.com", "nginx on web1 is down",
                                 At(2024, 3, 5, 15, 7, 2, 3600, "CET"), "<1709647629.00ff@web1>"},
                   body);
  EXPECT_EQ(got,
            "From: vardell@web1\r\n"
            "To: root@web1, ops@example.com\r\n"
            "Subject: =?UTF-8?B?bmdpbnggb24gd2ViMSBpcyBkb3du?=\r\n"
            "Date: Tue, 05 Mar 2024 15:07:42 +0100 (CET)\r\n"
            "Message-ID: <1709647629.00ff@web1>\r\n"
            "MIME-Version: 1.0\r\n"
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
    const std::string m =
        buildMessage(MessageHeader{"a@b", "c@d", subject, At(2024, 1, 2, 3, 4, 2, 0, "UTC"), "<1.2@b>"}, "body");
    EXPECT_EQ(SubjectLine(m), "Subject: =?UTF-8?B?" + util::Base64Encode(subject) + "?=");
    EXPECT_EQ(m.find("\r\n\r\n"), m.find("Content-Transfer-Encoding: 8bit\r\n\r\n") + 31);
    EXPECT_EQ(m.find("Bcc"), std::string::npos);
  }
  EXPECT_EQ(util::Base64Encode("über"), "w7xiZXI=");
}

}  // namespace
}  // namespace mailer
