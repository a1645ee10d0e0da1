// trelvikctl's command line: every command with good and bad arguments, in one table, and the
// two texts that need rules of their own (a mute's length and its name).
#include "ctl/args.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace ctl {
namespace {

// Names the vector type, so a test can pass a braced list of words. The words start at the
// command: the program's own name is not among them.
ParsedLine Parse(const std::vector<std::string_view>& args) { return ParseCommandLine(args); }

// Parses each row on its own and compares the outcome, and for a usage error the first line of its
// message as well. The synopsis that follows that line is left to HelpTexts.
TEST(ParseCommandLine, EveryCommandAndItsMistakes) {
  using O = ParsedLine::Outcome;
  // The message is compared for Usage rows alone. What a Print row prints is not looked at here,
  // so text put in the message of a Run or Print row would check nothing.
  struct Case {
    std::vector<std::string_view> args;
    O outcome;
    std::string message;  // Usage: the first line of the message; Run: empty
  };
  // Some rows differ by little but take different ways. An option of another command (flush
  // --json) is told apart from one that no command has (--bogus). A help option wins even with an
  // unknown option after it. After a bare -- a word with a leading dash is a name. And --to with
  // nothing behind it gets another message than --to= with an empty value.
  const Case cases[] = {
      {{"status"}, O::Run, ""},
      {{"queue"}, O::Run, ""},
      {{"queue", "--json"}, O::Run, ""},
      {{"flush"}, O::Run, ""},
      {{"check"}, O::Run, ""},
      {{"test-mail"}, O::Run, ""},
      {{"test-mail", "--to", "ops@example.com"}, O::Run, ""},
      {{"test-mail", "--to=ops@example.com"}, O::Run, ""},
      {{"mute", "nginx", "2h"}, O::Run, ""},
      {{"mute", "--reason", "upgrade", "nginx", "2h"}, O::Run, ""},
      {{"mute", "nginx", "--reason=a b", "2h"}, O::Run, ""},
      {{"mute", "--", "-odd-name", "90s"}, O::Run, ""},
      {{"unmute", "nginx"}, O::Run, ""},
      {{"--help"}, O::Print, ""},
      {{"-h"}, O::Print, ""},
      {{"--version"}, O::Print, ""},
      {{"mute", "--help"}, O::Print, ""},
      {{"queue", "-h", "--bogus"}, O::Print, ""},
      {{"bogus"}, O::Usage, "trelvikctl: unknown command 'bogus'"},
      {{"--bogus"}, O::Usage, "trelvikctl: unknown option --bogus"},
      {{"status", "extra"}, O::Usage, "trelvikctl: unexpected argument 'extra'"},
      {{"flush", "--json"}, O::Usage, "trelvikctl: flush has no option --json"},
      {{"queue", "--json=yes"}, O::Usage, "trelvikctl: --json takes no value"},
      {{"queue", "-j"}, O::Usage, "trelvikctl: unknown option -j"},
      {{"mute"}, O::Usage, "trelvikctl: mute needs NAME"},
      {{"mute", "nginx"}, O::Usage, "trelvikctl: mute needs DURATION"},
      {{"mute", "nginx", "2h", "3h"}, O::Usage, "trelvikctl: unexpected argument '3h'"},
      {{"mute", "nginx", "31d"}, O::Usage, "trelvikctl: duration '31d' is longer than the 30 days a mute may last"},
      {{"mute", "nginx", "2x"},
       O::Usage,
       "trelvikctl: bad duration '2x': a number and a unit (s, m, h or d), such as 90s, 30m, 2h or 1d"},
      {{"mute", "nginx", "2h", "--reason"}, O::Usage, "trelvikctl: --reason needs TEXT"},
      {{"mute", "", "2h"}, O::Usage, "trelvikctl: the name to mute is empty"},
      {{"mute", "ng\ninx", "2h"}, O::Usage, "trelvikctl: the name to mute holds a control character"},
      {{"mute", "nginx", "2h", "--reason", "a\nb"}, O::Usage, "trelvikctl: the reason holds a control character"},
      {{"unmute"}, O::Usage, "trelvikctl: unmute needs NAME"},
      {{"test-mail", "--to"}, O::Usage, "trelvikctl: --to needs ADDRESS"},
      {{"test-mail", "--to="}, O::Usage, "trelvikctl: --to needs an address"},
  };
  for (const Case& c : cases) {
    // The row's words joined by spaces, so that a failure names the command line it belongs to.
    std::string name;
    for (const auto a : c.args) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    const ParsedLine p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << p.text;
    if (c.outcome == O::Usage) {
      // Cuts at the first newline. A message without one is compared whole, since find then gives
      // npos and substr takes all there is.
      EXPECT_EQ(p.text.substr(0, p.text.find('\n')), c.message);
    }
  }
}

// Checks what reaches the command after a good parse: the name in its final form, the duration in
// seconds and the options.
TEST(ParseCommandLine, WhatACommandIsGiven) {
  // The duration is two groups added up: 1h is 3600 and 30m is 1800, so 5400 seconds. The name is
  // typed without its leading slash and must come out with it.
  ParsedLine p = Parse({"mute", "dev/sda1", "1h30m", "--reason", "disk swap"});
  ASSERT_EQ(p.outcome, ParsedLine::Outcome::Run) << p.text;
  EXPECT_EQ(p.invocation.command, Command::Mute);
  EXPECT_EQ(p.invocation.name, "/dev/sda1") << "the device as the ledger knows it";
  EXPECT_EQ(p.invocation.seconds, 5400u);
  EXPECT_EQ(p.invocation.reason, "disk swap");

  p = Parse({"queue", "--json"});
  EXPECT_EQ(p.invocation.command, Command::Queue);
  EXPECT_TRUE(p.invocation.json);

  p = Parse({"test-mail", "--to", "ops@example.com"});
  EXPECT_EQ(p.invocation.command, Command::TestMail);
  // Compared as an optional, so an address that was never set fails here instead of being read.
  EXPECT_EQ(p.invocation.to, std::optional<std::string>("ops@example.com"));

  p = Parse({"unmute", "host"});
  EXPECT_EQ(p.invocation.command, Command::Unmute);
  EXPECT_EQ(p.invocation.name, "host");
}

TEST(ParseCommandLine, HelpTexts) {
  const ParsedLine all = Parse({"--help"});
  // Each synopsis must stand at the start of a line, after two spaces, with a space behind it. The
  // newline in the search text is what keeps "mute NAME" from being found inside "unmute NAME".
  for (const char* command : {"status", "queue [--json]", "flush", "mute NAME DURATION [--reason TEXT]", "unmute NAME",
                              "test-mail [--to ADDRESS]", "check [--cert FILE]"}) {
    EXPECT_NE(all.text.find("\n  " + std::string(command) + " "), std::string::npos) << command << "\n" << all.text;
  }
  // An empty command line is a usage error, yet its text is the one --help prints, without an
  // error line in front.
  EXPECT_EQ(Parse({}).outcome, ParsedLine::Outcome::Usage);
  EXPECT_EQ(Parse({}).text, all.text) << "no command: the list of them, on standard error";
  const ParsedLine mute = Parse({"mute", "--help"});
  EXPECT_TRUE(mute.text.starts_with("Usage: trelvikctl mute NAME DURATION [--reason TEXT]\n")) << mute.text;
  EXPECT_NE(mute.text.find("  --reason TEXT  "), std::string::npos) << mute.text;
  // regex_match takes the whole text, so the final newline is required and nothing may follow the
  // number: "trelvikctl 1.2" and "trelvikctl 1.2.3" fit, each with its newline.
  EXPECT_TRUE(std::regex_match(Parse({"--version"}).text, std::regex("trelvikctl [0-9]+\\.[0-9]+(\\.[0-9]+)?\n")))
      << Parse({"--version"}).text;
  // A usage error ends with the command's synopsis.
  EXPECT_EQ(Parse({"mute", "nginx"}).text,
            "trelvikctl: mute needs DURATION\nUsage: trelvikctl mute NAME DURATION [--reason TEXT]\n");
}

// Zero can stand for "refused" in the table because a duration of zero is itself refused, as the
// rows 0s and 0h0m show.
TEST(ParseDuration, UnitsGroupsAndBounds) {
  struct Case {
    const char* text;
    std::uint64_t seconds;  // 0: refused
  };
  // The upper bound is inclusive: 30d and 720h are both 2592000 seconds and pass, while 30d1s and
  // 2592001s are one second over. Groups add up, so 1d12h is 86400 + 43200 = 129600. The row of
  // nines would not fit in 64 bits once turned into seconds and must be refused, not wrapped round
  // to a small number.
  const Case cases[] = {
      {"90s", 90},        {"30m", 1800},     {"2h", 7200},
      {"1d", 86400},      {"1h30m", 5400},   {"1d12h", 129600},
      {"30d", 2592000},   {"720h", 2592000}, {"2591999s", 2591999},
      {"30d1s", 0},       {"31d", 0},        {"2592001s", 0},
      {"0s", 0},          {"0h0m", 0},       {"", 0},
      {"90", 0},          {"h", 0},          {"2x", 0},
      {"-1h", 0},         {"1.5h", 0},       {"2H", 0},
      {" 2h", 0},         {"2h ", 0},        {"9999999999999999999d", 0},
      {"1000000000s", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = ParseDuration(c.text);
    if (c.seconds == 0) {
      // The value is streamed only when the expectation fails, which is just when there is a value
      // to read.
      EXPECT_FALSE(d.has_value()) << *d;
    } else {
      // Ends the test here on a refusal, as the next line reads the value.
      ASSERT_TRUE(d.has_value()) << d.error().text;
      EXPECT_EQ(*d, c.seconds);
    }
  }
}

// The name is kept as typed, inner spaces included, but dev/sda1 gains its leading slash, so both
// spellings of a device give the same name.
TEST(MuteName, AsTheLedgerMatchesIt) {
  EXPECT_EQ(*MuteName("nginx"), "nginx");
  EXPECT_EQ(*MuteName("host"), "host");
  EXPECT_EQ(*MuteName("/dev/sda1"), "/dev/sda1");
  EXPECT_EQ(*MuteName("dev/sda1"), "/dev/sda1");
  EXPECT_EQ(*MuteName("php-fpm 8.2"), "php-fpm 8.2");
  EXPECT_FALSE(MuteName("").has_value());
  // The limit is inclusive: 256 bytes pass, 257 do not.
  EXPECT_FALSE(MuteName(std::string(257, 'a')).has_value());
  EXPECT_TRUE(MuteName(std::string(256, 'a')).has_value());
  EXPECT_FALSE(MuteName("a\tb").has_value());
  // 0x7f (DEL) counts as a control character too, though it lies apart from the range below 0x20.
  EXPECT_FALSE(MuteName("a\x7f").has_value());
}

}  // namespace
}  // namespace ctl
