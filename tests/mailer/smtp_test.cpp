#include "mailer/smtp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailer {
namespace {

TEST(DotStuff, LeadingDotsDoubledLineEndsCompletedAndEnded) {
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
      {"lone carriage return in a line", "a\rb", "a\r\nb\r\n.\r\n"},
      {"dot after a lone carriage return", "a\r.b", "a\r\n..b\r\n.\r\n"},
      {"dot line after a lone carriage return", "x\r.\r\n", "x\r\n..\r\n.\r\n"},
      {"two carriage returns before a line feed", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"carriage return alone", "\r", "\r\n.\r\n"},
      {"dots around a lone carriage return", ".\r.", "..\r\n..\r\n.\r\n"},
      {"line feed then carriage return", "a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
      {"lone dot line", "x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
      {"empty message", "", "\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(dotStuff(c.in), c.want);
  }
}

// The lines a relay reads from the data, transparency dots removed; empty when the bytes
// hold a CR without its LF or a LF without its CR, or end before their "." line.
std::vector<std::string> RelayLines(const std::string& wire, std::string& fault) {
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r' && (i + 1 == wire.size() || wire[i + 1] != '\n')) fault = "CR without LF";
    if (wire[i] == '\n' && (i == 0 || wire[i - 1] != '\r')) fault = "LF without CR";
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (fault.empty()) {
    const std::size_t end = wire.find("\r\n", at);
    if (end == std::string::npos) {
      fault = "no end-of-data line";
      break;
    }
    const std::string line = wire.substr(at, end - at);
    at = end + 2;
    if (line == ".") {
      if (at != wire.size()) fault = "data ends before the last line";
      break;
    }
    lines.push_back(line.starts_with('.') ? line.substr(1) : line);
  }
  return lines;
}

// What the relay should read: the message's lines, CR LF, CR and LF alike ending one.
std::vector<std::string> MessageLines(const std::string& message) {
  std::vector<std::string> lines{""};
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\r' || message[i] == '\n') {
      if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += message[i];
    }
  }
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return lines;
}

// Whatever the message holds, the relay sees CR only before LF and LF only after CR (no
// line end that one relay reads as the end of the data and the next does not), and reads
// the message's own lines back, its "." lines among them.
TEST(DotStuff, OnlyCrLfLineEndsReachTheRelay) {
  std::vector<std::string> inputs = {"x\r.\r\n", "a\r\r\nb", "\r",          ".\r.",       "a\n.b",
                                     "\n.\n",    "\r\r.",    "x\r\n.\r\n.", ".\r\n.\r\n", "a\r\n\r.\r\nb"};
  // Every message of up to six of these bytes.
  const std::string alphabet = {'a', '.', '\r', '\n'};
  std::vector<std::string> level{""};
  for (int len = 1; len <= 6; ++len) {
    std::vector<std::string> next;
    for (const std::string& s : level) {
      for (const char ch : alphabet) next.push_back(s + ch);
    }
    inputs.insert(inputs.end(), next.begin(), next.end());
    level = std::move(next);
  }
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string wire = dotStuff(in);
    std::string fault;
    const std::vector<std::string> lines = RelayLines(wire, fault);
    EXPECT_EQ(fault, "") << testing::PrintToString(wire);
    if (fault.empty()) {
      EXPECT_EQ(lines, MessageLines(in)) << testing::PrintToString(wire);
    }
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
