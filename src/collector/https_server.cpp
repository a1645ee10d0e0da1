// The HTTPS server: connections on the event loop, handlers that block on its workers
// ===================================================================================
//
// The collector listens on loopback of a shared hosting server, where every customer's
// script can connect without credentials. So a connection must cost next to nothing until
// it has proven itself, and no number of idle or stalled connections may keep the Monit
// agent out. The shape follows from that.
//
// Threads. Everything here runs on the EventLoop's one thread (see event_loop.cpp): the
// acceptor, every TLS handshake, every header read, every deadline and every write. Until
// its client sends a first byte, a connection is its socket, a small Conn and a timer entry,
// waited on by a plain callback; only then does it become a C++20 coroutine (`runSession`)
// with TLS state: a TlsStream (tls_stream.cpp), OpenSSL over the socket itself, whose record
// buffers are released between reads (SSL_MODE_RELEASE_BUFFERS). The session feeds Beast's
// parser from it and writes answers it serialized itself. Handlers that block (the report handler decodes, writes to
// SQLite and to the outbox, probes the host) say so by answering Deferred{work}; the session
// then runs `work` on the loop's workers and waits without holding the loop. SMTP runs on
// neither: the mailer's courier delivers from its own threads (mailer/courier.cpp), after the
// answer, so no relay can hold up the loop, a worker or the agent. A worker only posts the
// alert: into the outbox, or, when the outbox can't take it, into the courier's memory, from
// which it is delivered all the same and written into the outbox once the file can take it.
//
// Ownership. Everything in Impl belongs to the loop thread, except the TLS context (under
// its mutex: a reload may come from any thread) and the immutable handler. A worker never
// touches a connection: once the credentials are checked (the handler answered Deferred), the
// session reads the whole body on the loop, within the work's body limit, and hands the worker
// a Job that owns a copy of the request, the body and the work. The worker's answer comes back
// to the loop, where the session writes it. Every session and the acceptor's coroutine share
// ownership of Impl, so neither a worker nor a session ever refers to a server that is gone.
//
// Deadlines. Each connection has one deadline and one timer (`Conn::watch`): accept to the
// end of the first header (handshake included) is short, since the agent sends at once;
// later headers may wait for the idle limit; a body and a write have their own. When the
// deadline passes the socket is closed and the pending operation fails. Setting a deadline
// only notes it; the timer is moved when the connection is about to wait, and only earlier,
// so a kept connection's requests touch neither the timer nor the kernel's (see Conn). Beast's
// tcp_stream::expires_after would give the same deadlines, but a tcp_stream holds a read, a
// write and a rate timer beside its socket: with Boost 1.81 on x86-64 it costs 552 bytes
// (16 in place, 536 on the heap), against 208 for a plain socket and one steady_timer, and a
// silent connection would need it from the accept on. So a Conn, with its one timer, is
// about 300 bytes; moving its deadline later costs no system call.
//
// Ending. A connection ends for one reason, kept in `Conn::ending`: its deadline passed,
// the table let it go (room for a newcomer, or a stop), or its session finished. Whatever
// reads the connection after a wait asks that one field. An orderly end (after an answer
// with Connection: close, or between requests) sends TLS's close_notify first, as nginx does:
// one attempt that never waits (TlsStream::closeNotify), so a client that does not read
// holds nothing; a connection cut short or failed gets none.
//
// Room. The ConnectionTable holds every connection. Users other than root get a modest share,
// and when the table is full, the oldest connection that is not inside a request gives way
// (root's only to root). The owner of a client socket is asked of the kernel
// (util::SocketOwners, a netlink round trip) only once that could matter: from the
// connection that fills one user's share on, for every connection held and each newcomer.
// The agent's one connection per report, with the table nearly empty, asks nothing.
// Running out of descriptors is met the same way; running out of memory drops the one
// connection that met it.
//
// Exceptions. Asio reports failures as error codes here (every wait passes an error_code),
// so the few catch blocks are the places where a handler of ours or the allocator may
// throw: around a handler (answered 500), around making a session (the connection goes),
// around accepting one connection (it is dropped, accepting goes on). None lets an
// exception leave the loop.
//
// Stop. The loop's stop runs stopAccepting(): the acceptor closes, waiting connections are
// dropped, and connections inside a request finish it and close after their answer. Each
// session holds the loop (EventLoop::hold), so the loop waits for them up to its drain limit.
// When the server is destroyed (after run() has returned), the connections still open are
// closed and the server lets go of the loop: their sessions end whenever the loop next runs
// or is destroyed, without touching it, and a worker still busy owns everything it uses.

#include "collector/https_server.h"

#include <fcntl.h>
#include <netdb.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstring>
#include <list>
#include <mutex>

#include "collector/cancel_quietly.h"
#include "collector/connection_table.h"
#include "collector/rate_limit.h"
#include "collector/tls_stream.h"
#include "control/certificate.h"
#include "util/log.h"
#include "util/sock_diag.h"
#include "util/sys.h"

namespace collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using Parser = http::request_parser<http::buffer_body>;

// Descriptors kept back from the connection cap for the database, the log, SMTP and the
// settings tool.
constexpr std::uint64_t kReservedDescriptors = 64;

// Room for an answer made at the start of a session: a liveness or report answer fits, so the
// first one is written without growing the string step by step.
constexpr std::size_t kAnswerRoom = 256;

// How long and how much of an unread body is taken before a connection closes.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 1 << 20;

// Request bodies held in memory at once. Each may be as long as its limit (512000 bytes for a
// report) and the workers take them in turn, so reading far ahead of them would only hold
// memory: with 64 uploads at once, all read, the peak went from 21 to 50 MiB. Twice the
// collector's 8 workers keeps each of them fed; later bodies wait unread in the kernel's
// socket buffers, under their request's deadline.
constexpr std::size_t kBodiesInMemory = 16;

// The most a request header may take (Beast's own default, set on each parser so that the
// session's check of the request line below agrees with it). A longer one is answered 400.
constexpr std::size_t kHeaderLimit = 8192;

std::string errorMessage(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

util::Result<std::uint16_t> resolvePort(const std::string& port) {
  // An empty port lets the system choose, as a listener given "host:" does.
  if (port.empty()) return std::uint16_t{0};
  unsigned v = 0;
  const auto res = std::from_chars(port.data(), port.data() + port.size(), v);
  if (res.ec == std::errc() && res.ptr == port.data() + port.size()) {
    if (v > 65535) return util::Fail("invalid port " + port);
    return static_cast<std::uint16_t>(v);
  }
  // A service name from the system's services table.
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
  return util::Fail("lookup port " + port + ": unknown port");
}

bool outOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

// A malformed request, as opposed to a connection that ended or was cut.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// Why a connection ended; Open while it has not.
enum class Ending { Open, Deadline, Dropped, Finished };

// Whether the connection waits, TLS done, for a request of which nothing has come yet: its
// first, or a later one on a kept connection. Closing it then cuts nothing short.
enum class Quiet : unsigned char { No, BeforeFirst, BetweenRequests };

// One connection: its socket, its TLS state once the first byte came, its deadline.
struct Conn final : std::enable_shared_from_this<Conn>, TlsStream::Waits {
  Conn(tcp::socket s, const tcp::endpoint& from) : socket(std::move(s)), peer(from), timer(socket.get_executor()) {}

  tcp::socket socket;
  tcp::endpoint peer;
  std::shared_ptr<ssl::context> ctx;
  std::optional<TlsStream> tls;  // over `socket`, which it must not outlive: declared after it
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();  // the one in force
  Clock::time_point armed = Clock::time_point::max();     // when the timer fires next
  Ending ending = Ending::Open;
  Quiet quiet = Quiet::No;

  bool open() const { return ending == Ending::Open; }

  // A connection closed between requests (its idle limit, room for a newcomer, a stop) ends
  // in order, with close_notify, as one that waits for its first request does when it is let
  // go; without it, a client that reads to the end sees a truncation, and OpenSSL's clients
  // then offer the session no more. The first request's deadline ends a connection that has
  // not spoken: it gets nothing, as the client cut short inside a request does.
  void end(Ending why) {
    ending = why;
    if (tls && (quiet == Quiet::BetweenRequests || (quiet == Quiet::BeforeFirst && why == Ending::Dropped))) {
      tls->closeNotify();
    }
    error_code ignored;
    socket.close(ignored);
  }

  // Setting a deadline only notes it. The timer is touched when the connection is about to
  // wait (beforeWait()), and only for a deadline earlier than the one it is armed for; a later
  // one is picked up when the timer fires. A kept connection's request sets three deadlines
  // (the idle wait, the request, the answer), and the last two are earlier than the first:
  // re-arming the timer for each cancelled its wait, ran its handler and reset the kernel's
  // timer, on every request. Now a request that waits only for its header touches nothing.
  void setDeadline(Clock::duration d) { deadline = Clock::now() + d; }
  void setDeadline(Clock::time_point now, Clock::duration d) { deadline = now + d; }

  void beforeWait() override {
    if (deadline < armed) {
      armed = deadline;
      timer.expires_at(armed);  // the pending wait ends, and watch() waits again
    }
  }

  void watch() {
    armed = deadline;
    timer.expires_at(armed);
    timer.async_wait([self = shared_from_this()](error_code) {
      if (!self->open()) return;  // ended some other way: no deadline is left to keep
      if (Clock::now() >= self->deadline) {
        self->end(Ending::Deadline);
        return;
      }
      self->watch();
    });
  }

  // The text a failed operation is reported with: OpenSSL's whole chain when it is OpenSSL's.
  std::string failure(const error_code& ec) const {
    if (ending == Ending::Deadline) return "i/o timeout";
    std::string text = errorMessage(ec);
    if (tls && ec.category() == asio::error::get_ssl_category() && !tls->laterErrors().empty()) {
      text += "; ";
      text += tls->laterErrors();
    }
    return text;
  }
};

// The body seen from the loop: handlers there must not block, so reading is refused.
class RefusedBody final : public util::ByteSource {
 public:
  util::Result<std::size_t> Read(std::span<char>) override { return util::Fail("request body read on the event loop"); }
};

class EmptyBody final : public util::ByteSource {
 public:
  util::Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
};

// A handler that throws is answered 500, and the connection ends.
Response guarded(const Handler& h, Request& req) {
  try {
    return h(req);
  } catch (...) {
    Response r = errorText(500, "Server error");
    r.closeAfter = true;
    return r;
  }
}

// What the handlers see of a request header, into `req`, which a kept connection's session
// reuses: its strings keep their room, so the credentials of each further request are not
// copied into a new allocation.
void readRequest(const Parser& parser, Request& req) {
  const auto& header = parser.get();
  const auto method = header.method_string();
  const auto target = header.target();
  req.method.assign(method.data(), method.size());
  req.target.assign(target.data(), target.size());
  if (auto it = header.find(http::field::authorization); it != header.end()) {
    if (!req.authorization) req.authorization.emplace();
    req.authorization->assign(it->value().data(), it->value().size());
  } else {
    req.authorization.reset();
  }
  req.contentLength.reset();
  if (auto len = parser.content_length()) req.contentLength = *len;
}

// Whether `buffer` holds a whole request line, or as much as a header may take. Beast's parser,
// handed part of a request line, looks at that line again only once the end of the whole
// header has come: a malformed line longer than one read went unanswered until the
// deadline. Handed the line whole, the parser refuses it at once, whatever its length.
bool requestLineIn(const beast::flat_buffer& buffer) {
  return buffer.size() >= kHeaderLimit || std::memchr(buffer.data().data(), '\n', buffer.size()) != nullptr;
}

// A malformed request gets a plain refusal and the connection ends.
Response badRequest() {
  Response bad;
  bad.status = 400;
  bad.contentType = kPlainText;
  bad.body = "400 Bad Request";
  bad.closeAfter = true;
  return bad;
}

// An answer as it goes on the wire, into `out` (each session reuses one): the status line,
// the content type, the handler's headers in its order, Content-Length, Connection where the
// version's default differs, then the body, which a HEAD answer leaves out while keeping its
// length. Written here rather than through Beast's serializer, which builds a field list and
// walks a chain of buffer views for every answer: a liveness check is mostly that.
void serialize(const Response& resp, unsigned version, bool head, bool close, std::string& out) {
  char number[24];
  const auto text = [&number](std::uint64_t n) {
    return std::string_view(number,
                            static_cast<std::size_t>(std::to_chars(number, number + sizeof number, n).ptr - number));
  };
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += text(static_cast<unsigned>(resp.status));
  out += ' ';
  const auto reason = http::obsolete_reason(static_cast<http::status>(resp.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  if (!resp.contentType.empty()) {
    out += "Content-Type: ";
    out += resp.contentType;
    out += "\r\n";
  }
  for (const auto& [name, value] : resp.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += text(resp.body.size());
  out += "\r\n";
  if (close && version >= 11) out += "Connection: close\r\n";
  if (!close && version < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head) out += resp.body;
}

// What a worker is handed: it owns a copy of the request, the whole body and the work, so a
// worker that outlives its connection, its session or the server uses nothing of theirs.
struct Job {
  Job(Handler w, const Request& r, std::string b) : work(std::move(w)), req(r), body(std::move(b)), source(body) {
    req.body = &source;
  }
  Handler work;
  Request req;
  std::string body;
  util::StringSource source;
};

awaitable<Response> runJob(std::shared_ptr<Job> job) { co_return guarded(job->work, job->req); }

}  // namespace

struct HttpsServer::Impl : std::enable_shared_from_this<HttpsServer::Impl> {
  Impl(EventLoop& l, Handler h, ServerLimits lim, std::size_t capacity)
      : loop(l),
        ioc(l.context()),
        handler(std::move(h)),
        limits(lim),
        table(capacity, lim.perUserConnections, [this](std::uint64_t peer) { return ownerOf(peer); }) {}

  // The local user owning the client socket `peer` (an IPv4 address and port) of a connection
  // to the listening address; asked by the table only once a user's share could matter.
  std::optional<uid_t> ownerOf(std::uint64_t peer) const {
    if (!owners || !local.address().is_v4() || peer == 0) return std::nullopt;
    const util::Ipv4Endpoint from{static_cast<std::uint32_t>(peer >> 16), static_cast<std::uint16_t>(peer & 0xffff)};
    auto uid = owners->Uid(from, {local.address().to_v4().to_uint(), local.port()});
    if (!uid) return std::nullopt;
    return *uid;
  }

  // How reading a body went.
  enum class Body { Read, Malformed, Ended };

  void acceptFrom(tcp::socket socket, const tcp::endpoint& peer);
  awaitable<void> acceptLoop();
  void startSession(const std::shared_ptr<Conn>& c, ConnectionTable::Handle slot, error_code ec);
  awaitable<void> runSession(std::shared_ptr<Impl> self, std::shared_ptr<Conn> c, ConnectionTable::Handle slot);
  awaitable<bool> handshake(Conn& c);
  enum class Until { Header, Message };
  enum class Fed { Enough, Wait, Failed };
  Fed feed(Conn& c, beast::flat_buffer& buffer, Parser& parser, Until until, error_code& ec);
  awaitable<error_code> readUntil(Conn& c, beast::flat_buffer& buffer, Parser& parser, Until until);
  Response answer(Request& req, const Parser& parser);
  awaitable<std::optional<Response>> runDeferred(Conn& c, Request& req, Deferred deferred, beast::flat_buffer& buffer,
                                                 Parser& parser);
  awaitable<Body> readBody(Conn& c, beast::flat_buffer& buffer, Parser& parser, std::size_t limit, std::string& body);
  awaitable<bool> takeBodySlot(Conn& c);
  void giveBodySlot();
  awaitable<bool> write(Conn& c, const std::string& answer);
  awaitable<Response> onWorker(std::shared_ptr<Job> job);
  awaitable<void> discardBody(Conn& c, ConnectionTable::Handle slot, beast::flat_buffer& buffer, Parser& parser);
  void endSession(Conn& c, ConnectionTable::Handle slot);
  void logHandshakeError(const tcp::endpoint& peer, const std::string& reason);
  void summariseLeftOut();
  void armSummary();
  void stopAccepting();

  // Read-only once serving, or owned by the loop thread.
  EventLoop& loop;
  asio::io_context& ioc;
  Handler handler;
  ServerLimits limits;
  ConnectionTable table;
  LineBudget handshakeLog{3, 16};
  std::optional<util::SocketOwners> owners;
  std::mutex tlsMu;  // a reload may come from any thread
  std::shared_ptr<ssl::context> tls;
  std::uint16_t port = 0;
  tcp::endpoint local;       // the listening address, which every accepted connection shares
  std::size_t sessions = 0;  // connections admitted and not yet ended
  // Bodies in memory (read, or being read, and not yet done with on a worker), and the
  // sessions waiting to read one, in arrival order (see takeBodySlot()).
  struct BodyWaiter {
    explicit BodyWaiter(asio::io_context& ioc, Clock::time_point until) : wake(ioc, until) {}
    asio::steady_timer wake;
    bool handed = false;  // a slot was passed on to this session
  };
  std::size_t bodiesHeld = 0;
  std::list<BodyWaiter*> bodyQueue;
  bool summaryArmed = false;
  bool detached = false;  // the server is gone: sessions that end no longer touch the loop

  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptRetry{ioc};
  asio::steady_timer summaryTimer{ioc};
};

// The hand-over to the workers: the session waits here without holding the loop.
awaitable<Response> HttpsServer::Impl::onWorker(std::shared_ptr<Job> job) {
  co_return co_await asio::co_spawn(loop.workers(), runJob(std::move(job)), use_awaitable);
}

void HttpsServer::Impl::logHandshakeError(const tcp::endpoint& peer, const std::string& reason) {
  const std::string address = peer.address().to_string();
  if (handshakeLog.allow(address, Clock::now())) {
    util::log::Classic("http: TLS handshake error from " + address + ":" + std::to_string(peer.port()) + ": " + reason);
  }
  armSummary();
}

// Once a second while any address is tracked: one line per address with lines left out.
void HttpsServer::Impl::armSummary() {
  if (summaryArmed || loop.stopping()) return;
  summaryArmed = true;
  summaryTimer.expires_after(std::chrono::seconds(1));
  summaryTimer.async_wait([this](error_code ec) {
    summaryArmed = false;
    if (ec) return;
    summariseLeftOut();
    if (!handshakeLog.empty()) armSummary();
  });
}

void HttpsServer::Impl::summariseLeftOut() {
  for (const auto& [address, count] : handshakeLog.takeLeftOut()) {
    util::log::Classic("http: " + std::to_string(count) + " more TLS handshake errors from " + address + " left out");
  }
}

// Every session ends here, whichever way it went: its slot and socket go with it.
void HttpsServer::Impl::endSession(Conn& c, ConnectionTable::Handle slot) {
  c.end(Ending::Finished);
  cancelQuietly(c.timer);
  table.remove(slot);
  --sessions;
  if (!detached) loop.release();
}

// The client's first byte has come (or the wait ended): only now is a coroutine frame, with
// room for a request and its answer, made for the connection.
void HttpsServer::Impl::startSession(const std::shared_ptr<Conn>& c, ConnectionTable::Handle slot, error_code ec) {
  if (loop.stopping() || !c->open() || ec) {
    if (ec && c->ending == Ending::Deadline && !loop.stopping()) logHandshakeError(c->peer, "i/o timeout");
    endSession(*c, slot);
    return;
  }
  try {
    asio::co_spawn(ioc, runSession(shared_from_this(), c, slot), [](std::exception_ptr) {});
  } catch (...) {
    endSession(*c, slot);  // no memory for the session: this one connection goes
  }
}

awaitable<bool> HttpsServer::Impl::handshake(Conn& c) {
  {
    std::lock_guard lock(tlsMu);
    c.ctx = tls;
  }
  c.tls.emplace(c.socket, c.ctx->native_handle(), c);
  const error_code ec = co_await c.tls->handshake();
  if (ec && !loop.stopping() && c.ending != Ending::Dropped) logHandshakeError(c.peer, c.failure(ec));
  co_return !ec;
}

// One step of feeding `parser` from the connection, the bytes already in `buffer` first, as
// Beast's read operations do over a stream of their own, without waiting: Enough once the
// header (or the whole message) is in; Wait when the stream has nothing yet (wait on it, then
// feed again); Failed with `ec`: need_buffer when the body's piece is full, end_of_stream when
// the client closed before a request, partial_message when it closed inside one, or the
// parser's or the stream's error. A request that is already there is read without a
// coroutine step: a kept connection's session suspends once per request, for its header.
HttpsServer::Impl::Fed HttpsServer::Impl::feed(Conn& c, beast::flat_buffer& buffer, Parser& parser, Until until,
                                               error_code& ec) {
  constexpr std::size_t kReadPiece = 4096;  // a header many times over; a body comes in pieces
  parser.eager(until == Until::Message);
  ec = {};
  for (;;) {
    if (until == Until::Header ? parser.is_header_done() : parser.is_done()) return Fed::Enough;
    if (buffer.size() > 0 && (parser.got_some() || requestLineIn(buffer))) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) return Fed::Failed;
      const bool progressed = !ec && used > 0;
      ec = {};
      if (progressed) continue;
    }
    const auto space = buffer.prepare(kReadPiece);
    const std::size_t n = c.tls->tryRead({static_cast<char*>(space.data()), space.size()}, ec);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      if (parser.got_some()) {
        parser.put_eof(ec);
        if (!ec) ec = http::error::partial_message;
      } else {
        ec = buffer.size() == 0 ? http::error::end_of_stream : http::error::partial_message;
      }
      return Fed::Failed;
    }
    if (ec) return Fed::Failed;
    if (n == 0) return Fed::Wait;
    c.quiet = Quiet::No;
    buffer.commit(n);
  }
}

// feed() until it is done, waiting on the stream in between; clear once Enough.
awaitable<error_code> HttpsServer::Impl::readUntil(Conn& c, beast::flat_buffer& buffer, Parser& parser, Until until) {
  error_code ec;
  while (feed(c, buffer, parser, until, ec) == Fed::Wait) {
    if ((ec = co_await c.tls->wait())) break;
  }
  co_return ec;
}

// The handler runs on the loop with a body it may not read.
Response HttpsServer::Impl::answer(Request& req, const Parser& parser) {
  RefusedBody refused;
  EmptyBody none;
  req.body = parser.is_done() ? static_cast<util::ByteSource*>(&none) : &refused;
  Response resp;
  if (req.method == "OPTIONS" && req.target == "*") {
    resp.status = 200;  // answered by the server itself, before any credential test
  } else {
    resp = guarded(handler, req);
  }
  req.body = nullptr;
  return resp;
}

// A Deferred answer has passed the credential test: the body is read whole, here on the loop,
// and the work runs on a worker with it. A body declared longer than the work's limit is left
// unread (the work refuses it); a chunked one longer than that is cut at the limit, and the
// connection closes after the answer. Nothing: the connection ended.
awaitable<std::optional<Response>> HttpsServer::Impl::runDeferred(Conn& c, Request& req, Deferred deferred,
                                                                  beast::flat_buffer& buffer, Parser& parser) {
  const std::size_t limit = deferred.bodyLimit;
  std::string body;
  if (parser.is_done() || (req.contentLength && *req.contentLength > limit)) {
    c.beforeWait();
    co_return co_await onWorker(std::make_shared<Job>(std::move(deferred.work), req, std::move(body)));
  }
  if (!co_await takeBodySlot(c)) co_return std::nullopt;
  struct Slot {
    Impl& s;
    ~Slot() { s.giveBodySlot(); }
  } slot{*this};
  const Body read = co_await readBody(c, buffer, parser, limit, body);
  if (read == Body::Ended) co_return std::nullopt;
  if (read == Body::Malformed) co_return badRequest();
  c.beforeWait();
  co_return co_await onWorker(std::make_shared<Job>(std::move(deferred.work), req, std::move(body)));
}

// One of the kBodiesInMemory slots, at once or after the sessions that asked before; false
// when the connection's deadline passes (or it ends) first.
awaitable<bool> HttpsServer::Impl::takeBodySlot(Conn& c) {
  if (bodiesHeld < kBodiesInMemory && bodyQueue.empty()) {
    ++bodiesHeld;
    co_return true;
  }
  c.beforeWait();
  BodyWaiter waiter(ioc, c.deadline);
  const auto entry = bodyQueue.insert(bodyQueue.end(), &waiter);
  struct Leave {
    std::list<BodyWaiter*>& queue;
    std::list<BodyWaiter*>::iterator entry;
    BodyWaiter& waiter;
    ~Leave() {
      if (!waiter.handed) queue.erase(entry);  // giveBodySlot() took it out already
    }
  } leave{bodyQueue, entry, waiter};
  error_code ec;
  co_await waiter.wake.async_wait(asio::redirect_error(use_awaitable, ec));
  if (!waiter.handed) co_return false;
  if (!c.open()) {
    giveBodySlot();
    co_return false;
  }
  co_return true;
}

// A body is done with: its slot passes to the first session waiting, if any.
void HttpsServer::Impl::giveBodySlot() {
  if (detached || bodyQueue.empty()) {
    --bodiesHeld;
    return;
  }
  BodyWaiter* next = bodyQueue.front();
  bodyQueue.pop_front();
  next->handed = true;
  cancelQuietly(next->wake);
}

// Up to `limit` bytes of the body into `body`, the whole of it when it is no longer. A
// declared length is taken in one piece; a chunked body grows its buffer as it comes.
awaitable<HttpsServer::Impl::Body> HttpsServer::Impl::readBody(Conn& c, beast::flat_buffer& buffer, Parser& parser,
                                                               std::size_t limit, std::string& body) {
  error_code ec;
  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    // The client waits for a go-ahead before it sends the body it announced.
    if (co_await c.tls->write("HTTP/1.1 100 Continue\r\n\r\n")) co_return Body::Ended;
  }
  constexpr std::size_t kFirstPiece = 16384;
  const auto declared = parser.content_length();
  while (!parser.is_done() && body.size() < limit) {
    const std::size_t have = body.size();
    const std::size_t want = declared ? static_cast<std::size_t>(*declared) : std::max(kFirstPiece, have);
    const std::size_t room = std::min(want, limit - have);
    body.resize(have + room);
    auto& piece = parser.get().body();
    piece.data = body.data() + have;
    piece.size = room;
    ec = co_await readUntil(c, buffer, parser, Until::Message);
    body.resize(have + room - piece.size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (c.open() && isParseError(ec)) co_return Body::Malformed;
      if (!loop.stopping()) util::log::Error("Failed to read request body", {{"error", c.failure(ec)}});
      co_return Body::Ended;
    }
  }
  co_return Body::Read;
}

awaitable<bool> HttpsServer::Impl::write(Conn& c, const std::string& answer) {
  c.setDeadline(limits.write);
  co_return !co_await c.tls->write(answer);
}

// `self` keeps the server's state alive for as long as the session's frame exists.
awaitable<void> HttpsServer::Impl::runSession([[maybe_unused]] std::shared_ptr<Impl> self, std::shared_ptr<Conn> c,
                                              ConnectionTable::Handle slot) {
  // Whatever way the session ends (an exception too), its slot and socket go with it.
  struct End {
    Impl& s;
    Conn& c;
    ConnectionTable::Handle slot;
    ~End() { s.endSession(c, slot); }
  } end{*this, *c, slot};

  if (!co_await handshake(*c)) co_return;
  Request req;
  req.peerAddress = c->peer.address().to_string();  // once: inet_ntop formats with sprintf
  req.peerPort = c->peer.port();
  beast::flat_buffer buffer;
  std::string out;  // each answer, as written
  out.reserve(kAnswerRoom);
  Clock::time_point now;
  for (bool first = true; !loop.stopping(); first = false) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);  // the report handler bounds what it reads itself
    // One reading of the clock per kept request: the deadlines are whole seconds, and the
    // answer's and the next wait's start when the header came, unless the session waited since.
    if (!first) c->setDeadline(now, limits.idle);
    // The connection waits (and may give way to a newcomer) until the header is complete.
    table.setWaiting(slot, true);
    c->quiet = buffer.size() > 0 ? Quiet::No : first ? Quiet::BeforeFirst : Quiet::BetweenRequests;
    error_code ec;
    while (feed(*c, buffer, parser, Until::Header, ec) == Fed::Wait) {
      if ((ec = co_await c->tls->wait())) break;
    }
    c->quiet = Quiet::No;
    // The client closed with close_notify between requests: it gets one back.
    if (ec == http::error::end_of_stream && c->open()) c->tls->closeNotify();
    if (ec && (!c->open() || loop.stopping() || !isParseError(ec))) co_return;
    table.setWaiting(slot, false);
    if (ec) {
      serialize(badRequest(), 11, false, true, out);
      if (co_await write(*c, out)) c->tls->closeNotify();
      co_return;
    }
    now = Clock::now();
    c->setDeadline(now, limits.readRequest);

    readRequest(parser, req);
    const unsigned version = parser.get().version();
    const bool keepAlive = parser.get().keep_alive();
    Response resp = answer(req, parser);
    if (resp.deferred) {
      std::optional<Response> done = co_await runDeferred(*c, req, std::move(*resp.deferred), buffer, parser);
      if (!done || !c->open()) co_return;  // ended while reading the body, or while the worker ran
      resp = std::move(*done);
      now = Clock::now();
    }

    // A body the handler left unread would be taken for the next request: end instead.
    const bool close = resp.closeAfter || !parser.is_done() || !keepAlive || loop.stopping();
    const bool head = req.method == "HEAD";
    serialize(resp, version, head, close, out);
    // The socket nearly always takes the answer at once; only a full one costs a wait.
    c->setDeadline(now, limits.write);
    if (c->tls->tryWrite(out, ec) != out.size()) {
      if (ec || co_await c->tls->write(out)) co_return;
      now = Clock::now();
    }
    if (close) {
      if (!parser.is_done()) co_await discardBody(*c, slot, buffer, parser);
      if (c->open()) c->tls->closeNotify();
      co_return;
    }
  }
}

// Closing a socket with unread bytes in it makes the kernel answer with a reset, and a
// client still sending its body would lose the answer already sent. So the rest of a body
// is read and thrown away first, within a short time and a byte budget, as nginx's
// lingering close does.
awaitable<void> HttpsServer::Impl::discardBody(Conn& c, ConnectionTable::Handle slot, beast::flat_buffer& buffer,
                                               Parser& parser) {
  table.setWaiting(slot, true);
  c.setDeadline(kLingerTime);
  char scratch[16384];
  std::size_t budget = kLingerBytes;
  while (!parser.is_done() && budget > 0 && c.open() && !loop.stopping()) {
    auto& body = parser.get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    const error_code ec = co_await readUntil(c, buffer, parser, Until::Message);
    if (ec && ec != http::error::need_buffer) co_return;
    budget -= std::min(budget, sizeof scratch - body.size);
  }
}

void HttpsServer::Impl::acceptFrom(tcp::socket socket, const tcp::endpoint& peer) {
  const std::uint64_t key =
      peer.address().is_v4() ? std::uint64_t{peer.address().to_v4().to_uint()} << 16 | peer.port() : 0;
  auto c = std::make_shared<Conn>(std::move(socket), peer);
  auto slot = table.admit(key, [c] { c->end(Ending::Dropped); });
  if (!slot) return;  // refused: the socket closes with `c`
  ++sessions;
  loop.hold();
  try {
    c->setDeadline(limits.firstRequest);
    c->watch();
    // No TLS state and no session frame until the client speaks: a silent connection costs
    // its socket, this small object and a timer entry.
    c->socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), c, slot = *slot](error_code ec) {
      self->startSession(c, slot, ec);
    });
  } catch (...) {
    endSession(*c, *slot);
    throw;
  }
}

awaitable<void> HttpsServer::Impl::acceptLoop() {
  for (;;) {
    error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor.async_accept(peer, asio::redirect_error(use_awaitable, ec));
    if (loop.stopping() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (outOfResources(ec)) {
        // Make room from a waiting connection; with none to let go, wait a moment rather
        // than spin on a backlog that cannot be taken.
        if (!table.dropOldestWaiting()) {
          acceptRetry.expires_after(std::chrono::milliseconds(50));
          co_await acceptRetry.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      loop.fail("accept tcp: " + ec.message());
      co_return;
    }
    try {
      acceptFrom(std::move(socket), peer);
    } catch (...) {
      // Out of memory for this one connection: it is dropped, the server goes on.
    }
  }
}

void HttpsServer::Impl::stopAccepting() {
  error_code ignored;
  acceptor.close(ignored);
  cancelQuietly(acceptRetry);
  cancelQuietly(summaryTimer);
  summariseLeftOut();
  table.dropAllWaiting();
}

HttpsServer::HttpsServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() {
  // After run() has returned: connections still open (a stop that outlived its drain limit)
  // are closed. Their sessions share ownership of Impl and end whenever the loop runs again
  // or is destroyed; from here on they leave the loop alone, which may be going too.
  Impl& s = *impl_;
  s.detached = true;
  error_code ignored;
  s.acceptor.close(ignored);
  s.table.dropAll();
}

util::Result<std::unique_ptr<HttpsServer>> HttpsServer::listen(EventLoop& loop, const std::string& host,
                                                               const std::string& port, const std::string& certFile,
                                                               Handler handler, ServerLimits limits) {
  std::size_t capacity = limits.maxConnections;
  if (capacity == 0) {
    const auto limit = util::sys::FileLimit();
    const std::uint64_t files = limit ? *limit : 1024;
    capacity = files > 2 * kReservedDescriptors
                   ? static_cast<std::size_t>(std::min<std::uint64_t>(files - kReservedDescriptors, 1u << 20))
                   : kReservedDescriptors;
  }
  auto impl = std::make_shared<Impl>(loop, std::move(handler), limits, capacity);
  const std::string address = host + ":" + port;

  auto portNumber = resolvePort(port);
  if (!portNumber) return util::Fail("listen tcp: ", portNumber.error());
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return util::Fail("listen tcp: lookup " + host + ": " + ec.message());
  const tcp::endpoint endpoint(ip, *portNumber);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec) return util::Fail("listen tcp " + address + ": bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return util::Fail("listen tcp " + address + ": listen: " + ec.message());
  impl->local = impl->acceptor.local_endpoint(ec);
  impl->port = impl->local.port();

  // The socket is open first; only then are certificate and key read, both from the one file.
  TRY(impl->tls, control::loadServerContext(certFile));

  // Without socket diagnostics no owner is known, and every client is treated alike.
  if (auto owners = util::SocketOwners::Open()) impl->owners.emplace(std::move(*owners));

  // The loop may outlive the server (a test's loop, say): it holds the server weakly.
  loop.onStop([weak = std::weak_ptr<Impl>(impl)] {
    if (auto s = weak.lock()) s->stopAccepting();
  });
  asio::co_spawn(impl->ioc, impl->acceptLoop(), [keep = impl](std::exception_ptr) {});
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

util::Status HttpsServer::reloadCertificate(const std::string& certFile) {
  TRY(auto tls, control::loadServerContext(certFile));
  std::lock_guard lock(impl_->tlsMu);
  impl_->tls = std::move(tls);  // connections hold the context they started with
  return {};
}

}  // namespace collector
