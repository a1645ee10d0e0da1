#include "mailer/smtp.h"

#include <gtest/gtest.h>

namespace mailer {
namespace {

TEST(DotStuff, LeadingDotsDoubledBareLineFeedsCompletedAndEnded) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text gets its line ended", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"leading dot", ".hidden\r\n..two\r\nx.y\r\n.", "..hidden\r\n...two\r\nx.y\r\n..\r\n.\r\n"},
      {"dot first in the message", ".", "..\r\n.\r\n"},
      {"bare line feed", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"dot after a bare line feed", "a\n.b", "a\r\n..b\r\n.\r\n"},
      {"ends with CR LF", "a\r\n", "a\r\n.\r\n"},
      {"ends with a carriage return", "a\r", "a\r\n.\r\n"},
      {"lone carriage return in a line", "a\rb", "a\rb\r\n.\r\n"},
      {"dot after a lone carriage return", "a\r.b", "a\r.b\r\n.\r\n"},
      {"two carriage returns before a line feed", "a\r\r\nb", "a\r\r\nb\r\n.\r\n"},
      {"lone dot line", "x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"empty message", "", "\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dotStuff(c.in), c.want);
  }
}

TEST(ValidateLine, RefusesLineBreaks) {
  EXPECT_TRUE(validateLine("vardell@web1").has_value());
  EXPECT_TRUE(validateLine("a@x, b@y").has_value());
  for (const char* bad : {"a@x\r\nRCPT TO:<b@y>", "a@x\n", "\ra@x"}) {
    auto s = validateLine(bad);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text, "smtp: A line must not contain CR or LF");
  }
}

}  // namespace
}  // namespace mailer
