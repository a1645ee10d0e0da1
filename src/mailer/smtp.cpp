#include "mailer/smtp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

// A whole reply, every line of it, by one deadline: a server that sends its lines a byte at a
// time still ends its reply in time or fails it.
util::Result<Reply> readReply(Transport& conn, Deadline by, std::chrono::milliseconds graceAtStop = {}) {
  TRY(const std::string first, conn.readLine(by, graceAtStop));
  TRY(const CodeLine parsed, parseCodeLine(first));
  Reply reply{parsed.code, std::string(parsed.text)};
  bool continued = parsed.continued;
  while (continued) {
    TRY(const std::string line, conn.readLine(by, graceAtStop));
    TRY(const CodeLine next, parseCodeLine(line));
    if (next.code != reply.code) return util::Fail("smtp: reply lines with different codes: " + line);
    reply.text += '\n';
    reply.text += next.text;
    if (reply.text.size() > kMaxReply) return util::Fail("smtp: reply too long");
    continued = next.continued;
  }
  return reply;
}

// How a step ended, for telling a failure worth another try from one that is not, and a
// session that can go on from one that can't.
struct Step {
  int refusedWith = 0;  // the code of the reply that ended the step, if a reply did
  bool lost = false;    // no reply in time, or the connection failed: the session is over
};

util::Status expectCode(Step& st, const Reply& reply, int lo, int hi) {
  if (reply.code >= lo && reply.code <= hi) return {};
  st.refusedWith = reply.code;
  return util::Fail(fmt::format("{:03} {}", reply.code, reply.text));
}

Deadline soonest(Deadline a, Deadline b) { return a < b ? a : b; }
Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

util::Result<Reply> command(Step& st, Transport& conn, std::string_view line, Deadline by) {
  std::string bytes(line);
  bytes += "\r\n";
  auto fail = [&st](util::Error e) -> util::Result<Reply> {
    st.lost = true;
    return std::unexpected(std::move(e));
  };
  if (auto written = conn.write(bytes, by); !written) return fail(written.error());
  auto reply = readReply(conn, by);
  if (!reply) return fail(reply.error());
  return reply;
}

util::Status expectCommand(Step& st, Transport& conn, std::string_view line, int lo, int hi, Deadline by) {
  TRY(const Reply reply, command(st, conn, line, by));
  return expectCode(st, reply, lo, hi);
}

// Extension keywords in upper case, each with its parameters.
using ExtensionMap = std::map<std::string, std::string>;

util::Result<ExtensionMap> ehlo(Step& st, Transport& conn, Deadline by) {
  TRY(const Reply reply, command(st, conn, fmt::format("EHLO {}", kClientName), by));
  TRY_STATUS(expectCode(st, reply, 250, 250));
  // The first line greets; every further line names one extension.
  ExtensionMap ext;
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

// RFC 5321 4.2.1: a 5yz reply is a permanent refusal; 4yz, a lost connection, a time limit,
// a failed TLS handshake or a stop may go away by the next try.
bool permanentCode(int code) { return code >= 500 && code <= 599; }

}  // namespace

util::Status validateLine(std::string_view argument) {
  if (argument.find_first_of("\r\n") != std::string_view::npos) {
    return util::Fail("smtp: A line must not contain CR or LF");
  }
  return {};
}

std::string dotStuff(std::string_view message) {
  // CR LF, a CR alone and a LF alone each end a line, and each goes out as CR LF: a CR or a
  // LF on its own is a line end to some relays and not to others, and "<CR>.<CR><LF>" read
  // two ways is how a second message gets smuggled past the first relay.
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 5);
  bool lineStart = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char ch = message[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      lineStart = true;
      continue;
    }
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = false;
  }
  // The last line is ended; an empty message is one empty line.
  if (!lineStart || message.empty()) out += "\r\n";
  out += ".\r\n";
  return out;
}

Session::Session(std::unique_ptr<Transport> conn, const Timeouts& timeouts, Deadline attemptEnd)
    : conn_(std::move(conn)), timeouts_(timeouts), attemptEnd_(attemptEnd) {}

Session::~Session() = default;

std::unique_ptr<Session> Session::open(const std::string& host, const std::string& port, const Timeouts& timeouts,
                                       const std::atomic<bool>* cancelled, Attempt& failed, const TlsUse& tls) {
  const Deadline attemptEnd = in(timeouts.attempt);
  const auto reply = [&] { return soonest(in(timeouts.reply), attemptEnd); };
  Step st;
  auto fail = [&](util::Error e) -> std::unique_ptr<Session> {
    failed.status = std::unexpected(std::move(e));
    failed.permanent = permanentCode(st.refusedWith);
    return nullptr;
  };
  auto opened = Transport::open(host, port, soonest(in(timeouts.connect), attemptEnd), cancelled);
  if (!opened) return fail(opened.error());
  Transport& conn = **opened;
  // A refusal while the session opens ends it politely.
  auto quitAfter = [&](util::Error e) {
    if (!st.lost) {
      Step ignored;
      (void)expectCommand(ignored, conn, "QUIT", 221, 221, reply());
    }
    return fail(std::move(e));
  };

  auto greeting = readReply(conn, reply());
  if (!greeting) return fail(greeting.error());
  if (auto ok = expectCode(st, *greeting, 220, 220); !ok) return quitAfter(ok.error());

  ExtensionMap ext;
  if (auto hello = ehlo(st, conn, reply())) {
    ext = std::move(*hello);
  } else if (st.lost) {
    return fail(hello.error());
  } else if (auto helo = expectCommand(st, conn, fmt::format("HELO {}", kClientName), 250, 250, reply()); !helo) {
    return st.lost ? fail(helo.error()) : quitAfter(helo.error());
  } else {
    st.refusedWith = 0;  // the refused EHLO did not end the exchange
  }

  const bool offered = ext.contains("STARTTLS");
  if (tls.required && !offered) {
    // Possibly a STARTTLS stripped on the way: nothing goes out in plain text, and the next
    // try may reach the relay itself.
    return quitAfter(util::Error{"smtp: the server does not offer STARTTLS, which mail_tls=required needs"});
  }
  TlsState state = TlsState::Plain;
  if (offered && tls.use) {
    if (auto go = expectCommand(st, conn, "STARTTLS", 220, 220, reply()); !go) {
      return st.lost ? fail(go.error()) : quitAfter(go.error());
    }
    bool refused = false;
    if (auto secured = conn.startTls(host, soonest(in(timeouts.handshake), attemptEnd), tls.verify, &refused);
        !secured) {
      util::Error e = secured.error();
      if (refused && !tls.hint.empty()) e.text += " (" + tls.hint + ")";
      return fail(std::move(e));  // no TLS session to say QUIT in
    }
    state = tls.verify ? TlsState::Verified : TlsState::Unverified;
    auto again = ehlo(st, conn, reply());
    if (!again) return st.lost ? fail(again.error()) : quitAfter(again.error());
    ext = std::move(*again);
  }

  std::unique_ptr<Session> s(new Session(std::move(*opened), timeouts, attemptEnd));
  s->eightBit_ = ext.contains("8BITMIME");
  s->smtpUtf8_ = ext.contains("SMTPUTF8");
  s->tls_ = state;
  s->greeting_ = fmt::format("{:03} {}", greeting->code, greeting->text);
  return s;
}

Attempt Session::send(const Envelope& env) {
  Attempt out;
  Step st;
  auto fail = [&](util::Error e) {
    out.status = std::unexpected(std::move(e));
    out.permanent = permanentCode(st.refusedWith);
    if (st.lost) {
      usable_ = false;
      conn_->close();
    }
    return out;
  };
  if (!usable_) return fail(util::Error{"smtp: the session is over"});
  // Checked before anything goes out: an address with a line break would smuggle a command
  // into the dialogue or a header into the message.
  for (const std::string_view line : {env.sender, env.recipient}) {
    if (auto ok = validateLine(line); !ok) {
      out.status = std::unexpected(ok.error());
      out.permanent = true;
      return out;
    }
  }
  if (!fresh_) attemptEnd_ = in(timeouts_.attempt);
  fresh_ = false;
  const auto reply = [&] { return soonest(in(timeouts_.reply), attemptEnd_); };
  // A refused envelope command leaves a transaction half made: RSET clears it for the next message.
  auto resetAfter = [&](util::Error e) {
    Step reset;
    if (!st.lost && !expectCommand(reset, *conn_, "RSET", 250, 250, reply())) st.lost = true;
    return fail(std::move(e));
  };

  std::string mail = "MAIL FROM:<" + std::string(env.sender) + ">";
  if (eightBit_) mail += " BODY=8BITMIME";
  if (smtpUtf8_) mail += " SMTPUTF8";
  if (auto ok = expectCommand(st, *conn_, mail, 250, 250, reply()); !ok) return resetAfter(ok.error());
  if (auto ok = expectCommand(st, *conn_, "RCPT TO:<" + std::string(env.recipient) + ">", 250, 259, reply()); !ok) {
    return resetAfter(ok.error());
  }
  if (auto ok = expectCommand(st, *conn_, "DATA", 354, 354, reply()); !ok) return resetAfter(ok.error());
  if (auto written = conn_->write(dotStuff(env.message), attemptEnd_); !written) {
    st.lost = true;
    return fail(written.error());
  }
  // The relay may be delivering the message before it answers (RFC 5321 4.5.3.2.6).
  auto accepted = readReply(*conn_, in(timeouts_.dataReply), timeouts_.dataReplyAfterStop);
  if (!accepted) {
    st.lost = true;
    return fail(accepted.error());
  }
  // Whatever the answer, the transaction is over and the session can go on.
  if (auto ok = expectCode(st, *accepted, 250, 250); !ok) return fail(ok.error());
  out.accepted = true;
  out.reply = fmt::format("{:03} {}", accepted->code, accepted->text);
  return out;
}

util::Status Session::quit() {
  if (!usable_) return util::Fail("smtp: the session is over");
  usable_ = false;
  Step st;
  auto said = expectCommand(st, *conn_, "QUIT", 221, 221, in(timeouts_.reply));
  conn_->close();
  return said;
}

}  // namespace mailer
