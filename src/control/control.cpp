/*
 * Turns operator requests into replies and carries them over a local socket, for both the serving
 * and the asking side. On the serving side, one thread polls the listening socket and a wake pipe,
 * checks who connected, reads one line within a deadline, passes it to the answer callback and
 * closes the connection after the reply. The reply builders work only through the hooks, so they
 * need no socket. The asking side sends its line and reads until that close. Both directions share
 * one tab-separated, escaped line format, so the status writer and the status parser must agree on
 * the place of each field.
 */
#include "control/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>

#include "util/log.h"
#include "util/strings.h"
#include "util/time.h"

namespace control {

namespace {

using Clock = std::chrono::steady_clock;

// A reply is a few hundred bytes per entry, incident and mute; more is not a collector talking.
constexpr std::size_t kMaxReply = 1 << 20;
// How long a reply may take to leave: the client reads it at once.
constexpr std::chrono::seconds kWriteLimit{2};
// Counted after decoding. Escaping can double each byte, so a full reason takes up to 2048 bytes
// on the wire, which together with a name of 256 bytes (at most 512 escaped) still fits in
// kMaxControlLine.
constexpr std::size_t kMaxReason = 1024;
// Users whose refusals are remembered, for the once-a-second rule; past this the memory starts over.
constexpr std::size_t kRefusedUsers = 64;

// Each inner vector becomes one line after "ok": {"until", "4600"} gives "ok", LF, "until", tab,
// "4600", LF. With no lines the reply is "ok" alone.
std::string okReply(std::initializer_list<std::vector<std::string>> lines = {}) {
  std::string out = "ok\n";
  for (const auto& fields : lines) out += EncodeControlLine(fields) + "\n";
  return out;
}

// The reason goes through the encoder because it may quote the client's own text; a line end
// inside it would otherwise start a second reply line.
std::string errorReply(const std::string& reason) { return EncodeControlLine({"error", reason}) + "\n"; }

const char* kindName(alerts::Kind k) {
  switch (k) {
    case alerts::Kind::Service: return "service";
    case alerts::Kind::Disk: return "disk";
    case alerts::Kind::Agent: return "agent";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new kind lacks its case.
  return "service";
}

// Searches by calling kindName(), so the words written and the words read can't drift apart. A new
// kind must also be added to this list, or ParseStatusReply() will reject incidents that carry it.
std::optional<alerts::Kind> kindNamed(std::string_view name) {
  for (const auto k : {alerts::Kind::Service, alerts::Kind::Disk, alerts::Kind::Agent}) {
    if (name == kindName(k)) return k;
  }
  return std::nullopt;
}

// The reverse of alerts::conditionName(), with the same duty: a condition missing from the list
// makes the whole status reply fail to parse.
std::optional<alerts::Condition> conditionNamed(std::string_view name) {
  using alerts::Condition;
  for (const auto c :
       {Condition::Down, Condition::Released, Condition::Full, Condition::Unmounted, Condition::Silent}) {
    if (name == alerts::conditionName(c)) return c;
  }
  return std::nullopt;
}

bool hasControlCharacters(std::string_view text) {
  for (const char ch : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // below 0x20, so a name in UTF-8 would be refused.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

// ParseStatusReply() finds fields by position and picks lines by their field count: 6 for an
// entry, 8 for a full incident, 5 for a mute. A field added here must be allowed for there, or the
// line is silently passed over.
std::string statusReply(const ControlFacts& f) {
  std::string out = okReply({{"pid", std::to_string(f.pid)},
                             {"version", f.version},
                             {"started", std::to_string(f.started)},
                             {"last_report", std::to_string(f.lastReport)},
                             {"waiting", std::to_string(f.waiting)}});
  for (const mailer::EntrySnapshot& e : f.entries) {
    out += EncodeControlLine({"entry", e.server, std::to_string(e.failures), std::to_string(e.backoffUntil),
                              std::to_string(e.waiting), e.lastError}) +
           "\n";
  }
  for (const alerts::Incident& i : f.incidents) {
    out += EncodeControlLine({"incident", kindName(i.key.kind), i.key.name, alerts::conditionName(i.condition),
                              std::to_string(i.since), i.subject, std::to_string(i.ackedUntil), i.thread}) +
           "\n";
  }
  for (const alerts::Mute& m : f.mutes) {
    out += EncodeControlLine({"mute", m.name, std::to_string(m.since), std::to_string(m.until), m.reason}) + "\n";
  }
  return out;
}

std::string muteRequest(const ControlHooks& hooks, const std::vector<std::string>& fields) {
  if (fields.size() != 4) return errorReply("mute takes a name, seconds and a reason");
  // Named as the tool names it, however the request came.
  const auto named = MuteName(fields[1]);
  if (!named) return errorReply("bad name to mute");
  const std::string& name = *named;
  const auto seconds = util::ParseWholeNumber(fields[2]);
  // Zero is refused here, while an ack takes it to mean "until the incident closes". The upper
  // bound of 2592000 s also keeps now + *seconds far from overflow.
  if (!seconds || *seconds == 0 || *seconds > kLongestMute) {
    return errorReply("a mute lasts from 1 s to " + std::to_string(kLongestMute) + " s");
  }
  if (fields[3].size() > kMaxReason) return errorReply("the reason is too long");
  // The clock is read once, so the stored mute and the reply agree: at 1000 with 3600 seconds,
  // both say 4600.
  const std::uint64_t now = hooks.now();
  hooks.mute(alerts::Mute{name, now, now + *seconds, fields[3]});
  return okReply({{"until", std::to_string(now + *seconds)}});
}

std::string resolveRequest(const ControlHooks& hooks, const std::vector<std::string>& fields) {
  if (fields.size() != 3) return errorReply("resolve takes a name and a reason");
  if (!MuteName(fields[1])) return errorReply("bad name to resolve");
  if (fields[2].size() > kMaxReason) return errorReply("the reason is too long");
  const std::size_t closed = hooks.resolve(fields[1], fields[2]);
  if (closed == 0) return errorReply("no open incident of " + fields[1]);
  return okReply({{"closed", std::to_string(closed)}});
}

std::string ackRequest(const ControlHooks& hooks, const std::vector<std::string>& fields) {
  if (fields.size() != 3) return errorReply("ack takes a name and seconds");
  if (!MuteName(fields[1])) return errorReply("bad name to acknowledge");
  const auto seconds = util::ParseWholeNumber(fields[2]);
  if (!seconds || *seconds > kLongestMute) {
    return errorReply("an ack lasts until its incident closes (0) or up to " + std::to_string(kLongestMute) + " s");
  }
  const std::size_t acked = hooks.ack(fields[1], *seconds);
  if (acked == 0) return errorReply("no open incident of " + fields[1]);
  return okReply({{"acked", std::to_string(acked)}});
}

// Reads one request line within the deadline: the line (without its end), nothing when the
// client sent none in time or went away first, or an error when it is too long.
util::Result<std::optional<std::string>> readRequest(int fd, Clock::time_point deadline) {
  // The deadline is a fixed moment, so a client that sends a byte at a time gains no extra time.
  // The buffer grows only while it is at most kMaxControlLine long, so it never holds more than
  // 4096 + 512 bytes.
  std::string buf;
  char chunk[512];
  for (;;) {
    if (const auto nl = buf.find('\n'); nl != std::string::npos) {
      // Whatever followed the first line end is dropped: a connection gets one request.
      buf.resize(nl);
      if (!buf.empty() && buf.back() == '\r') buf.pop_back();
      return std::optional(std::move(buf));
    }
    if (buf.size() > kMaxControlLine) return util::Fail("the request is too long");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Also keeps a negative time from reaching poll, which would take it as a wait without end.
    // The cast cuts off fractions, so less than 1 ms left counts as nothing left.
    if (left.count() <= 0) return std::optional<std::string>();
    pollfd p{fd, POLLIN, 0};
    TRY(const int ready, util::sys::Poll(std::span(&p, 1), left));
    if (ready == 0) return std::optional<std::string>();
    auto n = util::sys::receive(fd, chunk, sizeof chunk);
    if (!n) {
      if (n.error().code == EAGAIN || n.error().code == EWOULDBLOCK) continue;
      return std::unexpected(n.error());
    }
    // A client that ends its request with the end of its writing rather than a line end.
    if (*n == 0) return buf.empty() ? std::optional<std::string>() : std::optional(std::move(buf));
    buf.append(chunk, *n);
  }
}

util::Status writeWithin(int fd, std::string_view data, Clock::time_point deadline) {
  // Sends first and polls only when the socket has no room, so a short reply normally goes out
  // without a wait. A partial send just moves the start of what is left. The deadline is looked at
  // only when a send would block.
  while (!data.empty()) {
    auto n = util::sys::sendNow(fd, data.data(), data.size());
    if (n) {
      data.remove_prefix(*n);
      continue;
    }
    if (n.error().code != EAGAIN && n.error().code != EWOULDBLOCK) return std::unexpected(n.error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return util::Fail("send: time limit passed");
    pollfd p{fd, POLLOUT, 0};
    // How many descriptors were ready doesn't matter: the next round tries the send again, and if
    // there is still no room the time check ends the loop.
    TRY_STATUS(util::sys::Poll(std::span(&p, 1), left));
  }
  return {};
}

// A socket already at the path: stale when nothing answers on it (a collector that was
// killed leaves it behind), another collector's when something does.
util::Status clearStale(const std::string& path) {
  auto st = util::sys::LinkStatus(path);
  if (!st) {
    if (st.error().code == ENOENT) return {};
    return std::unexpected(st.error());
  }
  // Something other than a socket is never removed, since the path may have been given wrongly.
  if (!S_ISSOCK(st->st_mode)) return util::Fail(path + " is there and is not a socket");
  TRY(util::UniqueFd probe, util::sys::openSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto connected = util::sys::ConnectLocal(probe.get(), path);
  if (connected) return util::Fail("another collector answers on " + path);
  // Only a refused connection proves that nobody listens. After any other error the file stays and
  // the start fails, as a live collector might still own it.
  if (connected.error().code != ECONNREFUSED) return std::unexpected(connected.error());
  return util::sys::RemoveFile(path);
}

}  // namespace

std::string EncodeControlLine(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '\t';
    // The backslash is escaped too, so that a backslash followed by "t" in the text is not read
    // back as a tab. An encoded line holds no raw LF, which lets a reader split on LF before
    // decoding.
    for (const char ch : fields[i]) {
      switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += ch;
      }
    }
  }
  return out;
}

std::vector<std::string> DecodeControlLine(std::string_view line) {
  // Starts with one empty field, so the result is never empty and callers may read element 0
  // unchecked. Two tabs in a row, or one at the end, give an empty field.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == '\t') {
      out.emplace_back();
    } else if (ch == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      // An unknown escape yields the character after the backslash, which also covers the escaped
      // backslash. A lone backslash at the end of the line fails the length test above and is kept
      // as it is.
      out.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out.back() += ch;
    }
  }
  return out;
}

util::Result<std::string> MuteName(std::string_view text) {
  if (text.empty()) return util::Fail("the name to mute is empty");
  if (text.size() > kMaxName) return util::Fail("the name to mute is longer than 256 bytes");
  if (hasControlCharacters(text)) return util::Fail("the name to mute holds a control character");
  // The agent names a filesystem check after its device without the leading slash; the
  // ledger knows the device by its path.
  std::string name;
  // Applying this twice changes nothing, as the result starts with "/" and no longer matches, so a
  // name the tool has already converted passes through the collector unchanged.
  if (text.starts_with("dev/")) name += '/';
  name += text;
  return name;
}

std::string answerControl(const ControlHooks& hooks, std::string_view request) {
  const std::vector<std::string> fields = DecodeControlLine(request);
  const std::string& verb = fields[0];
  // With a wrong field count, status, flush and unmute fall through to "unknown request"; mute,
  // resolve and ack check the count themselves and say what they take.
  if (verb == "status" && fields.size() == 1) return statusReply(hooks.status());
  if (verb == "flush" && fields.size() == 1) return okReply({{"waiting", std::to_string(hooks.flush())}});
  if (verb == "mute") return muteRequest(hooks, fields);
  if (verb == "resolve") return resolveRequest(hooks, fields);
  if (verb == "ack") return ackRequest(hooks, fields);
  if (verb == "unmute" && fields.size() == 2) {
    if (!hooks.unmute(fields[1])) return errorReply("no mute of " + fields[1]);
    return okReply();
  }
  if (verb.empty()) return errorReply("empty request");
  return errorReply("unknown request: " + verb);
}

util::Result<ControlFacts> ParseStatusReply(std::string_view reply) {
  ControlFacts f;
  // Stays true until a line that isn't empty has been seen. That line must be "ok" or "error"; if
  // none comes, the result is an error rather than a set of zeros.
  bool first = true;
  auto number = [](const std::string& text, std::string_view what) -> util::Result<std::uint64_t> {
    const auto v = util::ParseWholeNumber(text);
    if (!v) return util::Fail("the collector's status has a bad " + std::string(what) + ": " + text);
    return *v;
  };
  for (const std::string_view line : util::Split(reply, '\n')) {
    if (line.empty()) continue;
    const std::vector<std::string> v = DecodeControlLine(line);
    if (first) {
      first = false;
      if (v[0] == "error") return util::Fail(v.size() > 1 ? v[1] : std::string("the collector refused"));
      if (v[0] != "ok") return util::Fail("not a status reply: " + std::string(line));
      continue;
    }
    const std::string& key = v[0];
    // The field count is part of each match: a known key with an unexpected count is skipped like
    // an unknown line, while a bad number in a matching line fails the whole parse.
    if (key == "pid" && v.size() == 2) {
      TRY(const std::uint64_t pid, number(v[1], key));
      f.pid = static_cast<std::int64_t>(pid);
    } else if (key == "version" && v.size() == 2) {
      f.version = v[1];
    } else if (key == "started" && v.size() == 2) {
      TRY(f.started, number(v[1], key));
    } else if (key == "last_report" && v.size() == 2) {
      TRY(f.lastReport, number(v[1], key));
    } else if (key == "waiting" && v.size() == 2) {
      TRY(f.waiting, number(v[1], key));
    } else if (key == "entry" && v.size() == 6) {
      mailer::EntrySnapshot e;
      e.server = v[1];
      TRY(const std::uint64_t failures, number(v[2], "failure count"));
      e.failures = static_cast<int>(failures);
      TRY(e.backoffUntil, number(v[3], "backoff"));
      TRY(e.waiting, number(v[4], "waiting count"));
      e.lastError = v[5];
      f.entries.push_back(std::move(e));
    } else if (key == "incident" && v.size() >= 6 && v.size() <= 8) {
      const auto kind = kindNamed(v[1]);
      const auto condition = conditionNamed(v[3]);
      if (!kind || !condition) return util::Fail("the collector's status has a bad incident: " + std::string(line));
      alerts::Incident i;
      i.key = alerts::Key{*kind, v[2]};
      i.condition = *condition;
      TRY(i.since, number(v[4], "incident time"));
      i.subject = v[5];
      if (v.size() >= 7) {
        TRY(i.ackedUntil, number(v[6], "ack end"));
      }
      if (v.size() == 8) i.thread = v[7];
      f.incidents.push_back(std::move(i));
    } else if (key == "mute" && v.size() == 5) {
      alerts::Mute m;
      m.name = v[1];
      TRY(m.since, number(v[2], "mute time"));
      TRY(m.until, number(v[3], "mute end"));
      m.reason = v[4];
      f.mutes.push_back(std::move(m));
    }
    // A line this build does not know comes from a newer collector: passed over.
  }
  if (first) return util::Fail("the collector gave no answer");
  return f;
}

// ---- The server ----

ControlServer::ControlServer(std::string path, util::UniqueFd listening, util::sys::Pipe wake, Answer answer)
    : path_(std::move(path)),
      listening_(std::move(listening)),
      wake_(std::move(wake)),
      answer_(std::move(answer)),
      ownUid_(util::sys::UserId()) {}

util::Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& folder, const std::string& path,
                                                                  Answer answer) {
  TRY_STATUS(util::sys::MakeDirectory(folder, 0700));
  // Must come before the bind, which fails when the path already exists. From the bind on, the
  // socket file is this call's, so each later failure removes it.
  TRY_STATUS(clearStale(path));
  TRY(util::UniqueFd fd, util::sys::openSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  TRY_STATUS(util::sys::BindLocal(fd.get(), path));
  // Before anyone may connect: the folder keeps others out already, the mode once more.
  if (auto mode = util::sys::ChangeMode(path, 0600); !mode) {
    (void)util::sys::RemoveFile(path);
    return std::unexpected(mode.error());
  }
  if (auto listening = util::sys::Listen(fd.get(), 8); !listening) {
    (void)util::sys::RemoveFile(path);
    return std::unexpected(listening.error());
  }
  auto wake = util::sys::makePipe();
  if (!wake) {
    (void)util::sys::RemoveFile(path);
    return std::unexpected(wake.error());
  }
  std::unique_ptr<ControlServer> s(new ControlServer(path, std::move(fd), std::move(*wake), std::move(answer)));
  // Started last, when every member it uses is set. The raw pointer stays valid because the
  // destructor calls stop(), which joins the thread before the members go.
  s->thread_ = std::thread([raw = s.get()] { raw->serve(); });
  return s;
}

ControlServer::~ControlServer() { stop(); }

void ControlServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  const char byte = 0;
  (void)util::sys::writeAll(wake_.writeEnd.get(), std::string_view(&byte, 1));
  // The join comes before the socket is closed, since the thread still polls and accepts on it. A
  // connection being served is finished first, so this can take as long as its read and write
  // limits and the answer itself.
  if (thread_.joinable()) thread_.join();
  listening_.reset();
  (void)util::sys::RemoveFile(path_);
}

void ControlServer::serve() {
  // A failure that would come straight back (out of descriptors, say) gets a moment's pause
  // rather than a spin; true when the pause ended with the stop.
  const auto pause = [this] {
    // Only the wake pipe is polled: a listening socket with a connection still pending would end
    // the pause at once.
    pollfd w{wake_.readEnd.get(), POLLIN, 0};
    auto woken = util::sys::Poll(std::span(&w, 1), std::chrono::milliseconds(100));
    return woken && *woken > 0;
  };
  for (;;) {
    pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wake_.readEnd.get(), POLLIN, 0}};
    auto ready = util::sys::Poll(fds, std::chrono::milliseconds(-1));
    if (!ready) {
      if (pause()) return;
      continue;
    }
    // Looked at before the listening socket, so a stop wins over waiting clients. The byte is
    // never read from the pipe, so a stop noticed by no poll yet is still seen by the next one.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    auto conn = util::sys::Accept(listening_.get());
    if (!conn) {
      // Gone before it was taken: nothing to do.
      const int code = conn.error().code;
      if (code != EAGAIN && code != EWOULDBLOCK && code != ECONNABORTED && pause()) return;
      continue;
    }
    // What can throw here is the allocator (a reply, the hooks' copies); the thread must
    // outlive it, and the one connection it was serving goes.
    try {
      serveOne(std::move(*conn));
    } catch (const std::exception& e) {
      util::log::Error("Failed to answer on the control socket", {{"error", e.what()}});
    }
  }
}

bool ControlServer::allowed(const util::sys::Peer& peer) {
  if (peer.uid == 0 || peer.uid == ownUid_) return true;
  const std::uint64_t now = util::NowSeconds();
  // Only a user not yet in the map can empty it. Users forgotten this way may be logged a second
  // time within the same second, the price of a bounded map.
  if (refusedAt_.size() >= kRefusedUsers && !refusedAt_.contains(peer.uid)) refusedAt_.clear();
  auto [it, fresh] = refusedAt_.try_emplace(peer.uid, now);
  // Three refusals of one user in second 50 give one log entry, and the next in second 51 gives
  // another.
  if (fresh || it->second != now) {
    it->second = now;
    util::log::Warn("Refused a control connection", {{"uid", peer.uid}, {"pid", peer.pid}});
  }
  return false;
}

void ControlServer::serveOne(util::UniqueFd conn) {
  const auto peer = util::sys::PeerOf(conn.get());
  // Checked before a byte is read. When the peer can't be determined the connection is dropped as
  // well, with no reply in either case.
  if (!peer || !allowed(*peer)) return;
  auto request = readRequest(conn.get(), Clock::now() + kControlReadLimit);
  std::string reply;
  if (!request) {
    reply = errorReply(request.error().text);
  } else if (!*request) {
    // The outer result holds a read error, the inner optional whether there was a line at all. An
    // empty line is still a request, and gets "empty request" from answerControl().
    return;  // nothing in time, or gone
  } else {
    reply = answer_(**request);
  }
  (void)writeWithin(conn.get(), reply, Clock::now() + kWriteLimit);
}

// ---- The tool's side ----

util::Result<std::string> AskControl(const std::string& path, std::string_view request,
                                     std::chrono::milliseconds limit) {
  // One deadline covers the sending and all the reads: with a limit of 5 s, a reply that begins
  // after 4 s has 1 s left to finish.
  const auto deadline = Clock::now() + limit;
  TRY(util::UniqueFd fd, util::sys::openSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  TRY_STATUS(util::sys::ConnectLocal(fd.get(), path));
  std::string line(request);
  line += '\n';
  TRY_STATUS(writeWithin(fd.get(), line, deadline));
  std::string reply;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return util::Fail("the collector did not answer on " + path + " in time");
    pollfd p{fd.get(), POLLIN, 0};
    TRY(const int ready, util::sys::Poll(std::span(&p, 1), left));
    // Goes back to the time check, so running out of time is reported in one place.
    if (ready == 0) continue;
    TRY(const std::size_t n, util::sys::receive(fd.get(), chunk, sizeof chunk));
    // The server's close marks the end of the reply; there is no length or closing line, so a
    // reply cut short at this point would look complete.
    if (n == 0) break;
    reply.append(chunk, n);
    if (reply.size() > kMaxReply) return util::Fail("the collector's answer on " + path + " is too long");
  }
  if (reply.empty()) return util::Fail("the collector closed " + path + " without an answer");
  return reply;
}

}  // namespace control
