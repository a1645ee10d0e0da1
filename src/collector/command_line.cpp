/*
 * Turns the argument list into options in one pass from left to right. A bad argument or a request
 * for help ends the pass at once; otherwise it runs until the options end, and the outcome stays
 * Run.
 */
#include "collector/command_line.h"

#include <optional>

#include "util/strings.h"

namespace collector {

namespace {

std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Starts from a fresh result, so options read before the error are dropped.
CommandLine failed(std::string message) {
  CommandLine cl;
  cl.outcome = CommandLine::Outcome::Error;
  cl.error = std::move(message);
  return cl;
}

}  // namespace

CommandLine parseCommandLine(std::span<const std::string_view> args) {
  CommandLine cl;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // a non-option or a lone "-"
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    // Refuses a third dash, as in "---log", and a missing name, as in "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failed("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    // Splits at the first equals sign only: "-log=a=b" gives the value "a=b", and "-log=" gives an
    // empty value, which still counts as given.
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "debug") {
      // A bare -debug never takes the next argument: in "-debug false" it is switched on, and
      // "false" ends the options.
      if (!value) {
        cl.options.debug = true;
        continue;
      }
      const auto b = parseBool(*value);
      if (!b)
        return failed("invalid boolean value " + util::Quote(*value) + " for -" + std::string(name) + ": parse error");
      cl.options.debug = *b;
      continue;
    }
    if (name == "cert" || name == "log") {
      if (!value) {
        // A text option takes the next argument whatever it looks like.
        if (i == args.size()) return failed("flag needs an argument: -" + std::string(name));
        value = args[i++];
      }
      (name == "cert" ? cl.options.cert : cl.options.log) = std::string(*value);
      continue;
    }
    if (name == "help" || name == "h") {
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    }
    return failed("flag provided but not defined: -" + std::string(name));
  }
  return cl;
}

}  // namespace collector
