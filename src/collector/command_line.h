// The collector's command line: -cert, -debug, -log, with one or two dashes.
//
// parseCommandLine() — reads the arguments after the program name; stops at the first
//                      non-option, a lone "-" or after "--"; the last value of an option wins.
// kOptionListing     — the listing of the options, as shown with -help and on errors.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace collector {

struct Options {
  std::string cert;
  bool debug = false;
  std::string log;
};

struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // the message for Outcome::Error
};

CommandLine parseCommandLine(std::span<const std::string_view> args);

inline constexpr std::string_view kOptionListing =
    "  -cert string\n"
    "    \tSSL certificate and its private key, both in this one PEM file\n"
    "  -debug\n"
    "    \tdebug logging\n"
    "  -log string\n"
    "    \tpath to the file to log to\n";

}  // namespace collector
