#include "mailer/smtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include "mailer/transport.h"

namespace mailer {

namespace {

constexpr std::string_view kClientName = "localhost";
// A reply text beyond this is not a server talking SMTP; stop reading it.
constexpr std::size_t kMaxReply = 64 * 1024;

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined by LF
};

struct CodeLine {
  int code = 0;
  bool continued = false;
  std::string_view text;
};

util::Result<CodeLine> parseCodeLine(std::string_view line) {
  // "250" alone is a complete reply line: the text after the code is optional.
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
    return util::Fail("short response: " + std::string(line));
  }
  const bool digits = std::all_of(line.begin(), line.begin() + 3,
                                  [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; });
  if (!digits || line[0] == '0') return util::Fail("invalid response code: " + std::string(line));
  CodeLine out;
  out.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  out.continued = line.size() > 3 && line[3] == '-';
  out.text = line.size() > 3 ? line.substr(4) : std::string_view();
  return out;
}

util::Result<Reply> readReply(Transport& conn) {
  TRY(const std::string first, conn.readLine());
  TRY(const CodeLine parsed, parseCodeLine(first));
  Reply reply{parsed.code, std::string(parsed.text)};
  bool continued = parsed.continued;
  while (continued) {
    TRY(const std::string line, conn.readLine());
    TRY(const CodeLine next, parseCodeLine(line));
    if (next.code != reply.code) return util::Fail("smtp: reply lines with different codes: " + line);
    reply.text += '\n';
    reply.text += next.text;
    if (reply.text.size() > kMaxReply) return util::Fail("smtp: reply too long");
    continued = next.continued;
  }
  return reply;
}

util::Status expectCode(const Reply& reply, int lo, int hi) {
  if (reply.code < lo || reply.code > hi) return util::Fail(fmt::format("{:03} {}", reply.code, reply.text));
  return {};
}

util::Result<Reply> command(Transport& conn, std::string_view line) {
  std::string bytes(line);
  bytes += "\r\n";
  TRY_STATUS(conn.write(bytes));
  return readReply(conn);
}

util::Status expectCommand(Transport& conn, std::string_view line, int lo, int hi) {
  TRY(const Reply reply, command(conn, line));
  return expectCode(reply, lo, hi);
}

// Extension keywords in upper case, each with its parameters.
using Extensions = std::map<std::string, std::string>;

util::Result<Extensions> ehlo(Transport& conn) {
  TRY(const Reply reply, command(conn, fmt::format("EHLO {}", kClientName)));
  TRY_STATUS(expectCode(reply, 250, 250));
  // The first line greets; every further line names one extension.
  Extensions ext;
  std::string_view rest = reply.text;
  std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return ext;
  rest.remove_prefix(nl + 1);
  while (true) {
    nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::size_t sp = line.find(' ');
    std::string keyword(line.substr(0, sp));
    std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    ext[keyword] = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return ext;
}

util::Status exchange(const std::string& host, const std::string& port, const Envelope& env, const Timeouts& timeouts) {
  // Checked before anything goes out: an address with a line break would smuggle a
  // command into the dialogue or a header into the message.
  TRY_STATUS(validateLine(env.sender));
  TRY_STATUS(validateLine(env.recipient));

  TRY(const std::unique_ptr<Transport> opened, Transport::open(host, port, timeouts));
  Transport& conn = *opened;

  TRY(const Reply greeting, readReply(conn));
  TRY_STATUS(expectCode(greeting, 220, 220));

  Extensions ext;
  if (auto hello = ehlo(conn)) {
    ext = std::move(*hello);
  } else if (auto helo = expectCommand(conn, fmt::format("HELO {}", kClientName), 250, 250); !helo) {
    return helo;
  }

  if (ext.contains("STARTTLS")) {
    TRY_STATUS(expectCommand(conn, "STARTTLS", 220, 220));
    TRY_STATUS(conn.startTls(host));
    TRY(ext, ehlo(conn));
  }

  std::string mail = "MAIL FROM:<" + env.sender + ">";
  if (ext.contains("8BITMIME")) mail += " BODY=8BITMIME";
  if (ext.contains("SMTPUTF8")) mail += " SMTPUTF8";
  TRY_STATUS(expectCommand(conn, mail, 250, 250));
  TRY_STATUS(expectCommand(conn, "RCPT TO:<" + env.recipient + ">", 250, 259));
  TRY_STATUS(expectCommand(conn, "DATA", 354, 354));
  TRY_STATUS(conn.write(dotStuff(env.message)));
  TRY(const Reply accepted, readReply(conn));
  TRY_STATUS(expectCode(accepted, 250, 250));
  // The message is accepted by now, but a server that does not close the session
  // properly fails the attempt, so that a disk alert moves on to the next server.
  return expectCommand(conn, "QUIT", 221, 221);
}

}  // namespace

util::Status validateLine(std::string_view argument) {
  if (argument.find_first_of("\r\n") != std::string_view::npos) {
    return util::Fail("smtp: A line must not contain CR or LF");
  }
  return {};
}

std::string dotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 5);
  bool lineStart = true;
  bool afterCr = false;
  for (const char ch : message) {
    if (lineStart && ch == '.') out += '.';
    if (ch == '\n' && !afterCr) out += '\r';
    out += ch;
    lineStart = ch == '\n';
    afterCr = ch == '\r';
  }
  if (afterCr) {
    out += '\n';
  } else if (!lineStart) {
    out += "\r\n";
  } else if (message.empty()) {
    // An empty message is one empty line.
    out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

util::Status sendMail(const std::string& host, const std::string& port, const Envelope& envelope,
                      const Timeouts& timeouts) {
  return exchange(host, port, envelope, timeouts);
}

}  // namespace mailer
