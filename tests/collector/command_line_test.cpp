/*
 * Runs the collector's command-line parser over tables of argument lists and checks the outcome it
 * reports: Run with the option values, Error with its message, or Help. Arguments go in without a
 * program name, and the option listing is compared with the text the test support supplies.
 */
#include "collector/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/files.h"

namespace collector {
namespace {

using Outcome = CommandLine::Outcome;

// The views must outlive the call; here they point at string literals, which last for the whole
// run.
CommandLine Parse(std::vector<std::string_view> args) { return parseCommandLine(args); }

TEST(CommandLine, AcceptsEveryWayOfGivingValues) {
  struct Case {
    std::vector<std::string_view> args;
    std::string cert, log;
    bool debug;
  };
  // Only the first equals sign splits name from value, so -log=a=b gives "a=b". Options left out
  // stay empty or false.
  const Case cases[] = {
      {{"-cert", "c.pem", "-log", "l.log"}, "c.pem", "l.log", false},
      {{"--cert=c.pem", "--log=l.log", "-debug"}, "c.pem", "l.log", true},
      {{"-cert=", "-log", "-debug"}, "", "-debug", false},  // a text option takes the next argument as is
      {{"-log", "a", "-log", "b"}, "", "b", false},         // last value wins
      {{"-debug=false", "-debug=T"}, "", "", true},
      {{"-debug=0"}, "", "", false},
      {{"-debug=TRUE"}, "", "", true},
      {{"-cert", "x", "stop", "-log", "y"}, "x", "", false},  // first non-option ends parsing
      {{"-cert", "x", "-", "-log", "y"}, "x", "", false},     // so does a lone dash
      {{"-cert", "x", "--", "-log", "y"}, "x", "", false},    // and "--"
      {{"-log=a=b"}, "", "a=b", false},
  };
  for (const Case& c : cases) {
    const CommandLine cl = Parse(c.args);
    SCOPED_TRACE(c.args.empty() ? "" : std::string(c.args[0]));
    // A failed ASSERT ends the whole test, so later rows are not tried.
    ASSERT_EQ(cl.outcome, Outcome::Run) << cl.error;
    EXPECT_EQ(cl.options.cert, c.cert);
    EXPECT_EQ(cl.options.log, c.log);
    EXPECT_EQ(cl.options.debug, c.debug);
  }
}

TEST(CommandLine, RefusesWithTheExactMessages) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  // Messages name the option with one dash however many were typed, but bad syntax quotes the
  // argument whole. An empty -debug= is an error, although a bare -debug means true.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-log"}, "flag needs an argument: -log"},
      {{"-cert", "c", "--cert"}, "flag needs an argument: -cert"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-debug="}, "invalid boolean value \"\" for -debug: parse error"},
      {{"---log=x"}, "bad flag syntax: ---log=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.outcome, Outcome::Error) << c.message;
    EXPECT_EQ(cl.error, c.message);
  }
}

TEST(CommandLine, HelpInAnySpelling) {
  for (std::string_view h : {"-h", "-help", "--h", "--help"}) {
    // The -log before it has already taken "x", so the help option is parsed as an option, not as
    // a value.
    EXPECT_EQ(Parse({"-log", "x", h}).outcome, Outcome::Help) << h;
  }
}

TEST(CommandLine, ListingIsExact) { EXPECT_EQ(kOptionListing, test_support::OptionListing()); }

}  // namespace
}  // namespace collector
