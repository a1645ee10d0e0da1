/*
 * Turns trelvikctl's arguments into either a checked invocation or a text to show, and writes the
 * help. One static table holds each command's arguments, options and help texts; the parser, the
 * usage lines and the help pages all read it, so they agree on what a command takes. Parsing finds
 * the command, walks the rest into options and positional arguments, then checks the counts, and
 * only after that reads names and durations by position. Nothing is printed or run here: the
 * outcome and its text go back to the caller.
 */
#include "ctl/args.h"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "control/control.h"
#include "util/strings.h"

namespace ctl {

namespace {

// An option of one command. An empty value decides both the parsing (no value is accepted) and the
// help (no placeholder is shown).
struct OptionSpec {
  std::string_view name;   // without the dashes
  std::string_view value;  // what it takes, as the help names it; empty: a flag
  std::string_view help;
};

// A row of the command table. The order of arguments is a contract with ParseCommandLine(), which
// reads the name at position 0 and mute's duration at position 1.
struct CommandSpec {
  std::string_view name;
  Command command;
  std::vector<std::string_view> arguments;  // each one required, in order
  std::vector<OptionSpec> options;
  std::string_view summary;      // one line, for the list of commands
  std::string_view description;  // the command's own help
};

// The one table of commands.
const std::vector<CommandSpec>& commands() {
  // Built at the first call and kept until the program ends, so the pointers and references the
  // lookups below hand out stay valid. The order of the rows is the order of the command list in
  // the help.
  static const std::vector<CommandSpec> table = {
      {"status",
       Command::Status,
       {},
       {},
       "whether the collector runs, its mail servers, open incidents and mutes",
       "Whether the collector runs (its pid, version and start), when the agent last reported, each mail\n"
       "server entry's state (healthy, or backing off until when, with its last error) and the alerts\n"
       "waiting for it, the open incidents and the mutes. Without a running collector, what its files\n"
       "hold. Exit status 0 when it runs, 3 when it does not."},
      {"queue",
       Command::Queue,
       {},
       {{"json", "", "a JSON array of the alerts instead of a table"}},
       "the alert mails waiting, with each server's attempts and next try",
       "One line per alert mail waiting in the outbox: when it was queued, its kind and subject, and for\n"
       "each mail server entry its state, attempts, next try (\"now\" for a healthy entry, \"at start\"\n"
       "when the collector does not run) and last error."},
      {"flush",
       Command::Flush,
       {},
       {},
       "try every waiting alert mail now",
       "Ends every mail server entry's backoff, so that the alert mails waiting are tried now. Alerts\n"
       "given up stay given up. Exit status 3 when the collector does not run."},
      {"mute",
       Command::Mute,
       {"NAME", "DURATION"},
       {{"reason", "TEXT", "why, shown by status and logged"}},
       "hold the alerts about NAME for DURATION",
       "Holds the alert mails about NAME for DURATION: their rows are stored as always, no mail goes\n"
       "out. At the end (by time or by unmute) what is still wrong is mailed; what came and went\n"
       "within the mute sends nothing. NAME is an agent service name, a device (/dev/sda1 or\n"
       "dev/sda1) or host (everything). DURATION is a number and a unit, s, m, h or d (90s, 30m, 2h,\n"
       "1d, 1h30m), at most 30 days. Without a running collector the mute is written to its ledger\n"
       "and holds from its next start."},
      {"unmute",
       Command::Unmute,
       {"NAME"},
       {},
       "end a mute; what is still wrong is mailed then",
       "Ends the mute of NAME; an incident it held that is still open is mailed now. Exit status 1\n"
       "when NAME is not muted. Without a running collector the mute ends at its next start."},
      {"resolve",
       Command::Resolve,
       {"NAME"},
       {{"reason", "TEXT", "why, in the mail and the log"}},
       "close NAME's open incidents by hand, with one mail",
       "Closes the open incidents of NAME (an agent service name, a device, or host for all) by hand:\n"
       "whoever was told of one gets one mail, \"Resolved by hand: ...\", and no reminder follows.\n"
       "For an incident that will not close by itself, such as a service taken away without its\n"
       "recovery. Exit status 1 when nothing of NAME is open, 3 when the collector does not run."},
      {"ack",
       Command::Ack,
       {"NAME"},
       {{"for", "DURATION", "only for this long (default: until the incident closes)"}},
       "stop the reminders of NAME's open incidents",
       "Acknowledges the open incidents of NAME: no reminder is mailed of them until they close, or\n"
       "until DURATION has passed. Their closing mail goes out as always. status and queue --json show\n"
       "the acks. Exit status 1 when nothing of NAME is open, 3 when the collector does not run."},
      {"test-mail",
       Command::TestMail,
       {},
       {{"to", "ADDRESS", "the recipient instead of email_to"}},
       "send a test message through every mail server now",
       "Sends one test message through every mail server entry now, with the module's settings as the\n"
       "collector reads them; never through the outbox, never tried again. For each entry: the\n"
       "greeting, whether TLS was used and the certificate verified, the reply to the message and how\n"
       "long it took. Exit status 0 when every entry took it, 1 otherwise."},
      {"check",
       Command::Check,
       {},
       {{"cert", "FILE", "the collector's -cert file instead of /etc/trelvik/cert.pem"}},
       "check the settings the collector would start with",
       "Reads the module database's settings as the collector's start-up does and prints each key with\n"
       "its value (monit_password masked) and the warning a bad value gets, then loads the certificate\n"
       "and key as start-up does. Exit status 0 when the collector would start, 1 when it would not,\n"
       "with the reason."},
  };
  return table;
}

const CommandSpec* commandNamed(std::string_view name) {
  for (const CommandSpec& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The returned reference needs a row to point at, so a command without one would get the first
// row's, status. Each Command value passed here therefore needs its own row in the table.
const CommandSpec& specOf(Command command) {
  for (const CommandSpec& c : commands()) {
    if (c.command == command) return c;
  }
  return commands().front();
}

// For mute this gives "mute NAME DURATION [--reason TEXT]". Usage() measures this same text for
// its column width.
std::string synopsis(const CommandSpec& c) {
  std::string out(c.name);
  for (const std::string_view a : c.arguments) out += fmt::format(" {}", a);
  for (const OptionSpec& o : c.options) {
    out += o.value.empty() ? fmt::format(" [--{}]", o.name) : fmt::format(" [--{} {}]", o.name, o.value);
  }
  return out;
}

// With a command the second line is that command's synopsis; with nullptr, when no command was
// recognised, it points to the general help.
ParsedLine usageError(const std::string& message, const CommandSpec* c) {
  ParsedLine p;
  p.outcome = ParsedLine::Outcome::Usage;
  p.text = "trelvikctl: " + message + "\n";
  p.text += c != nullptr ? "Usage: trelvikctl " + synopsis(*c) + "\n" : "Run 'trelvikctl --help' for the commands.\n";
  return p;
}

ParsedLine print(std::string text) {
  ParsedLine p;
  p.outcome = ParsedLine::Outcome::Print;
  p.text = std::move(text);
  return p;
}

bool isHelp(std::string_view arg) { return arg == "-h" || arg == "--help"; }

}  // namespace

// Adds up number and unit pairs from left to right: "1h30m" is 3600 + 1800 = 5400 seconds. Units
// may come in any order and may repeat, so "30m1h" gives the same and "1h1h" gives 7200. Spaces,
// signs, fractions and upper-case units are refused.
util::Result<std::uint64_t> ParseDuration(std::string_view text) {
  // Quotes the whole text, not the rest still to be read, so the operator sees what was typed.
  const auto bad = [&] {
    return util::Fail(
        fmt::format("bad duration '{}': a number and a unit (s, m, h or d), such as 90s, 30m, 2h or 1d", text));
  };
  if (text.empty()) return bad();
  std::uint64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // Refuses a missing number ("h"), a missing unit ("90") and more than 9 digits. The next line
    // dereferences its result unchecked and the switch reads rest[digits], so both count on this
    // check.
    if (digits == 0 || digits == rest.size() || digits > 9) return bad();
    const std::uint64_t n = *util::ParseWholeNumber(rest.substr(0, digits));
    std::uint64_t unit = 0;
    switch (rest[digits]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return bad();
    }
    total += n * unit;  // at most 9 digits of days: far from overflowing
    // Checked after every pair, not once at the end, so the total is within the limit whenever the
    // next pair is added. The limit also holds for ack's --for, which is parsed here too.
    if (total > control::kLongestMute) {
      return util::Fail(fmt::format("duration '{}' is longer than the 30 days a mute may last", text));
    }
    rest.remove_prefix(digits + 1);
  }
  // Only the sum counts: "0s" is refused, "0h5m" is 300 seconds.
  if (total == 0) return util::Fail(fmt::format("duration '{}' is no time at all", text));
  return total;
}

std::string Usage() {
  std::string out =
      "Usage: trelvikctl COMMAND [ARGUMENTS] [OPTIONS]\n"
      "\n"
      "The operator's tool for the trelvik collector (see trelvikctl(8)).\n"
      "\n"
      "Commands:\n";
  // The first pass finds the longest synopsis and the second pads to it, so a new command with a
  // long synopsis moves the whole summary column.
  std::size_t width = 0;
  for (const CommandSpec& c : commands()) width = std::max(width, synopsis(c).size());
  for (const CommandSpec& c : commands()) out += fmt::format("  {:<{}}  {}\n", synopsis(c), width, c.summary);
  out +=
      "\n"
      "Options of every command: -h, --help. trelvikctl --version tells its version.\n"
      "Run 'trelvikctl COMMAND --help' for a command's own help.\n";
  return out;
}

std::string CommandUsage(Command command) {
  const CommandSpec& c = specOf(command);
  std::string out = "Usage: trelvikctl " + synopsis(c) + "\n\n" + std::string(c.description) + "\n";
  out += "\nOptions:\n";
  // The left column is built here and owned by the rows, while the help texts are views into the
  // static table.
  std::vector<std::pair<std::string, std::string_view>> rows;
  for (const OptionSpec& o : c.options) {
    rows.emplace_back(o.value.empty() ? fmt::format("--{}", o.name) : fmt::format("--{} {}", o.name, o.value), o.help);
  }
  rows.emplace_back("-h, --help", "this help");
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.first.size());
  for (const auto& [left, help] : rows) out += fmt::format("  {:<{}}  {}\n", left, width, help);
  return out;
}

// The first argument must be the command, a help option or --version; a command's own options are
// accepted only after it. The first problem met ends the parsing with a usage error, so a bad
// option is reported before a missing argument.
ParsedLine ParseCommandLine(std::span<const std::string_view> args) {
  if (args.empty()) {
    ParsedLine p;
    p.outcome = ParsedLine::Outcome::Usage;
    p.text = Usage();
    return p;
  }
  if (isHelp(args[0])) return print(Usage());
  // The pieces are joined by the compiler, so TRELVIK_VERSION has to be a string literal. Later
  // arguments are ignored, and after a command --version is looked up like any other option.
  if (args[0] == "--version") return print("trelvikctl " TRELVIK_VERSION "\n");
  const CommandSpec* c = commandNamed(args[0]);
  if (c == nullptr) {
    if (args[0].starts_with("-")) return usageError(fmt::format("unknown option {}", args[0]), nullptr);
    return usageError(fmt::format("unknown command '{}'", args[0]), nullptr);
  }

  ParsedLine p;
  // A reference into p: filling inv fills the result that is returned. p.outcome is not set on
  // this path, so a successful parse carries ParsedLine's default outcome.
  Invocation& inv = p.invocation;
  inv.command = c->command;
  std::vector<std::string_view> positional;
  bool optionsEnd = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" counts as a positional argument, and after "--" so does everything else: "mute --
    // -x 1h" mutes the name "-x".
    if (optionsEnd || !arg.starts_with("-") || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnd = true;
      continue;
    }
    // Answered inside the loop, before the argument counts are checked, so "mute --help" works
    // without NAME and DURATION. A bad option further left still wins.
    if (isHelp(arg)) return print(CommandUsage(c->command));
    if (!arg.starts_with("--")) return usageError(fmt::format("unknown option {}", arg), c);
    std::string_view name = arg.substr(2);
    // Absent and empty differ: "--reason=" carries an empty value, while "--reason" alone takes
    // the next argument. The split is at the first "=", so "--reason=a=b" gives "a=b".
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* o = nullptr;
    for (const OptionSpec& candidate : c->options) {
      if (candidate.name == name) o = &candidate;
    }
    if (o == nullptr) return usageError(fmt::format("{} has no option --{}", c->name, name), c);
    if (o->value.empty()) {
      // "--json=" is refused as well, since its value is present though empty.
      if (value) return usageError(fmt::format("--{} takes no value", name), c);
    } else if (!value) {
      if (i + 1 >= args.size()) return usageError(fmt::format("--{} needs {}", name, o->value), c);
      // The next argument is taken whatever it looks like, so "--reason --help" makes "--help" the
      // reason. Moving i on keeps the loop from reading it a second time.
      value = args[++i];
    }
    // The lookup above has already established that this command has the option, and that any
    // option but a flag has a value, so the dereferences below hold. An option added to the table
    // also needs a branch here, or it is accepted without effect. When one is repeated, the last
    // wins.
    if (name == "json") inv.json = true;
    if (name == "reason") inv.reason = std::string(*value);
    if (name == "for") {
      auto seconds = ParseDuration(*value);
      if (!seconds) return usageError(seconds.error().text, c);
      inv.seconds = *seconds;
    }
    if (name == "cert") {
      if (value->empty()) return usageError("--cert needs a file", c);
      inv.cert = std::string(*value);
    }
    if (name == "to") {
      if (value->empty()) return usageError("--to needs an address", c);
      inv.to = std::string(*value);
    }
  }
  // The number of arguments given is also the index of the first one missing: "mute web" has one,
  // so the message names DURATION.
  if (positional.size() < c->arguments.size()) {
    return usageError(fmt::format("{} needs {}", c->name, c->arguments[positional.size()]), c);
  }
  if (positional.size() > c->arguments.size()) {
    return usageError(fmt::format("unexpected argument '{}'", positional[c->arguments.size()]), c);
  }
  // These four commands have NAME as their first argument in the table, and the counts were
  // checked above, so positional[0] exists. The name is kept as MuteName() returns it, not as
  // typed.
  if (c->command == Command::Mute || c->command == Command::Unmute || c->command == Command::Resolve ||
      c->command == Command::Ack) {
    auto name = MuteName(positional[0]);
    if (!name) return usageError(name.error().text, c);
    inv.name = std::move(*name);
  }
  // Mute fills the same field as ack's --for; it has no such option itself, so the two can't
  // collide.
  if (c->command == Command::Mute) {
    auto seconds = ParseDuration(positional[1]);
    if (!seconds) return usageError(seconds.error().text, c);
    inv.seconds = *seconds;
  }
  // The two commands with --reason. The limit counts bytes, not characters, and a reason of
  // exactly 1024 passes.
  if (c->command == Command::Mute || c->command == Command::Resolve) {
    if (inv.reason.size() > 1024) return usageError("the reason is longer than 1024 bytes", c);
    for (const char ch : inv.reason) {
      // The cast lets UTF-8 text through: where char is signed, its bytes would be negative and so
      // fall below 0x20. A newline is refused, a tab is not.
      if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t')
        return usageError("the reason holds a control character", c);
    }
  }
  return p;
}

}  // namespace ctl
