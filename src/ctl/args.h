// trelvikctl's command line: the commands, their arguments and options, in one table (args.cpp)
// that the parser, the usage texts and the tests read alike.
//
// Command          — what trelvikctl is asked to do.
// Invocation       — a command with its arguments checked: a mute's name as the ledger keeps
//                    it and its length in seconds, the options given.
// ParsedLine       — what the command line came to: a command to run, a help or version text
//                    to print (exit status 0), or a usage error (exit status 2; nothing is done).
// ParseCommandLine()— the arguments after the program name. Options may come before, between
//                    or after the arguments, as `--name VALUE` or `--name=VALUE`; `--` ends
//                    them. `-h`/`--help` after a command gives that command's help.
// ParseDuration()  — a mute's length: one or more groups of a whole number and a unit, s, m, h
//                    or d (`90s`, `30m`, `2h`, `1d`, `1h30m`), more than none and at most
//                    kLongestMute (30 days).
// MuteName()       — control::MuteName (the mute rules are the collector's too): a name to mute as the ledger matches
// it: an agent's service name, `host`,
//                    or a device, `dev/sda1` taken as `/dev/sda1`; not empty, at most 256
//                    bytes, no control characters.
// Usage(), CommandUsage() — the help texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/control.h"
#include "util/error.h"

namespace ctl {

enum class Command { Status, Queue, Flush, Mute, Unmute, Resolve, Ack, TestMail, Check };

struct Invocation {
  Command command = Command::Status;
  std::string name;                 // mute, unmute, resolve, ack
  std::uint64_t seconds = 0;        // mute; ack --for (0: until the incident closes)
  std::string reason;               // mute --reason, resolve --reason
  bool json = false;                // queue --json
  std::optional<std::string> to;    // test-mail --to
  std::optional<std::string> cert;  // check --cert
};

struct ParsedLine {
  enum class Outcome { Run, Print, Usage };
  Outcome outcome = Outcome::Run;
  Invocation invocation;
  std::string text;  // Print: the text for standard output; Usage: the message for standard error
};

ParsedLine ParseCommandLine(std::span<const std::string_view> args);
util::Result<std::uint64_t> ParseDuration(std::string_view text);
using control::MuteName;
std::string Usage();
std::string CommandUsage(Command command);

}  // namespace ctl
