// The HTTPS server: one event loop, a few workers
// ===============================================
//
// The collector listens on loopback of a shared hosting server, where every customer's
// script can connect without credentials. So a connection must cost next to nothing until
// it has proven itself, and no number of idle or stalled connections may keep the Monit
// agent out. The shape follows from that.
//
// Threads. One thread, the one that calls serve(), runs the io_context: the acceptor, every
// TLS handshake, every header read, every deadline and every write. Until its client sends
// a first byte, a connection is its socket, a small Conn and a timer entry, waited on by a
// plain callback; only then does it become a C++20 coroutine (`RunSession`) with TLS state.
// OpenSSL releases its record buffers between reads (SSL_MODE_RELEASE_BUFFERS). Handlers that block (the report handler decodes, writes to
// SQLite, probes the host and talks SMTP) say so by answering onWorker(work); the loop then
// runs `work` on a bounded pool of worker threads, in arrival order, and the coroutine
// waits without holding the loop.
//
// Ownership. Everything in Impl belongs to the loop thread, except the worker pool and the
// immutable handler. A worker touches a connection only through WorkerBody: each Read()
// starts a read on the loop (co_spawn onto the loop) straight into the worker's buffer and
// waits for it, so the stream is only ever used by the loop, the body is pulled piece by
// piece under the request's deadline, and an upload never sits whole in memory.
//
// Deadlines. Each connection has one deadline and one timer (`Conn::Watch`): accept to the
// end of the first header (handshake included) is short, since the agent sends at once;
// later headers may wait for the idle limit; a body and a write have their own. When the
// deadline passes the socket is closed and the pending operation fails.
//
// Room. The ConnectionTable holds every connection. The owner of the client socket is asked
// of the kernel at accept (util::SocketOwners); users other than root get a modest share,
// and when the table is full, the oldest connection that is not inside a request gives way
// (root's only to root). Running out of descriptors is met the same way; running out of
// memory drops the one connection that met it. No exception leaves a session, a worker job
// or the accept loop.
//
// Stop. stop() posts to the loop: the acceptor closes, waiting connections are dropped,
// scheduled tasks are cancelled, and connections inside a request finish it and close after
// their answer. When the last one has ended the loop runs out of work and serve() returns;
// if that takes longer than the drain limit, the loop stops anyway and drained() says so.

#include "collector/https_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

#include "collector/connection_table.h"
#include "collector/rate_limit.h"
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

using Stream = beast::ssl_stream<tcp::socket>;
using Parser = http::request_parser<http::buffer_body>;

// Descriptors kept back from the connection cap for the database, the log, SMTP and the
// settings tool.
constexpr std::uint64_t kReservedDescriptors = 64;

// How long and how much of an unread body is taken before a connection closes.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 1 << 20;

std::string ErrorMessage(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

util::Result<std::uint16_t> ResolvePort(const std::string& port) {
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

// Certificate chain and key from one PEM file, checked against each other.
util::Result<std::shared_ptr<ssl::context>> LoadCertificate(const std::string& certFile) {
  // Opened once first, so that a missing or unreadable file is told as the system words it.
  TRY_STATUS(util::sys::Open(certFile, O_RDONLY | O_CLOEXEC));
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return util::Fail("tls: failed to load certificate from " + certFile + ": " + ec.message());
  ctx->use_private_key_file(certFile, ssl::context::pem, ec);
  if (ec) return util::Fail("tls: failed to load private key from " + certFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return util::Fail("tls: private key does not match public key");
  }
  return ctx;
}

void CancelQuietly(asio::steady_timer& t) {
  try {
    t.cancel();
  } catch (...) {
  }
}

bool OutOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

// A malformed request, as opposed to a connection that ended or was cut.
bool IsParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// One connection: its socket (inside the TLS stream once the first byte came), its deadline.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const tcp::endpoint& from) : socket(std::move(s)), peer(from), timer(socket.get_executor()) {}

  tcp::socket socket;  // moved into `tls` when the handshake starts
  tcp::endpoint peer;
  std::shared_ptr<ssl::context> ctx;
  std::optional<Stream> tls;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool timedOut = false;  // the deadline closed it
  bool dropped = false;   // the table let it go
  bool done = false;

  tcp::socket& Lowest() { return tls ? beast::get_lowest_layer(*tls) : socket; }

  void Close() {
    error_code ignored;
    Lowest().close(ignored);
  }

  // An earlier deadline re-arms the timer at once; a later one is picked up when the timer
  // fires, so moving it on costs no system call.
  void SetDeadline(Clock::duration d) {
    const auto previous = deadline;
    deadline = Clock::now() + d;
    if (deadline < previous) timer.expires_at(deadline);
  }

  void Watch() {
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this()](error_code) {
      if (self->done) return;
      if (Clock::now() >= self->deadline) {
        self->timedOut = true;
        self->Close();
        return;
      }
      self->Watch();
    });
  }
};

// The body seen from the loop: handlers there must not block, so reading is refused.
class RefusedBody final : public util::ByteSource {
 public:
  util::Result<std::size_t> Read(std::span<char>) override {
    return util::Fail("request body read on the event loop");
  }
};

class EmptyBody final : public util::ByteSource {
 public:
  util::Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
};

Response Guarded(const Handler& h, Request& req) {
  try {
    return h(req);
  } catch (...) {
    Response r = errorText(500, "Server error");
    r.closeAfter = true;
    return r;
  }
}

}  // namespace

struct HttpsServer::Impl {
  Impl(Handler h, ServerLimits l, std::size_t capacity)
      : handler(std::move(h)), limits(l), table(capacity, l.perUserConnections), workers(l.workers) {}

  void AcceptFrom(tcp::socket socket, const tcp::endpoint& peer);
  awaitable<void> AcceptLoop();
  void StartSession(const std::shared_ptr<Conn>& c, ConnectionTable::Handle slot, error_code ec);
  awaitable<void> RunSession(std::shared_ptr<Conn> c, ConnectionTable::Handle slot);
  void EndSession(Conn& c, ConnectionTable::Handle slot);
  awaitable<void> DiscardBody(Conn& c, ConnectionTable::Handle slot, beast::flat_buffer& buffer, Parser& parser);
  awaitable<Response> RunOnWorker(Handler& work, Request& req);
  void LogHandshakeError(const tcp::endpoint& peer, const std::string& reason);
  void SummariseLeftOut();
  void ArmSummary();
  void WaitForSignal();
  void BeginStop();
  void FinishIfDrained();
  void Arm(std::size_t task, std::chrono::milliseconds delay);
  void AddTask(std::chrono::milliseconds first, Task task, bool onLoop);

  // Read-only once serving, or owned by the loop thread. Declared before the loop, so
  // that coroutine frames the loop destroys can still reach them.
  Handler handler;
  ServerLimits limits;
  ConnectionTable table;
  LineBudget handshakeLog{3, 16};
  std::optional<util::SocketOwners> owners;
  std::mutex tlsMu;  // a reload may come from any thread
  std::shared_ptr<ssl::context> tls;
  std::uint16_t port = 0;
  tcp::endpoint local;  // the listening address, which every accepted connection shares
  std::size_t sessions = 0;
  std::size_t tasksRunning = 0;
  bool stopping = false;
  bool drained = true;
  bool summaryArmed = false;
  std::string acceptError;
  std::unordered_map<int, std::function<void()>> signalActions;
  // A deque: adding a task must not move the ones a worker may be running.
  std::deque<Task> tasks;
  std::vector<bool> taskOnLoop;  // runs on the loop thread itself rather than on a worker

  asio::io_context loop{1};
  tcp::acceptor acceptor{loop};
  asio::steady_timer acceptRetry{loop};
  asio::steady_timer summaryTimer{loop};
  asio::steady_timer drainTimer{loop};
  asio::signal_set signals{loop};
  std::list<asio::steady_timer> taskTimers;
  // Last: destroyed (joined) first, while everything a job may touch still exists.
  asio::thread_pool workers;
};

namespace {

// The request body as a worker pulls it: each Read() runs one read on the loop, straight
// into the worker's buffer, and waits for it.
class WorkerBody final : public util::ByteSource {
 public:
  WorkerBody(asio::io_context& loop, Conn& c, beast::flat_buffer& buffer, Parser& parser, bool expectContinue)
      : loop_(loop), c_(c), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  util::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    std::promise<util::Result<std::size_t>> done;
    auto result = done.get_future();
    asio::co_spawn(loop_, ReadSome(buf), [&done](std::exception_ptr e, util::Result<std::size_t> r) {
      done.set_value(e ? util::Fail("reading the request body failed") : std::move(r));
    });
    return result.get();
  }

 private:
  awaitable<util::Result<std::size_t>> ReadSome(std::span<char> buf) {
    error_code ec;
    if (expectContinue_) {
      // The client waits for a go-ahead before it sends the body it announced.
      expectContinue_ = false;
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(*c_.tls, cont, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return util::Fail(c_.timedOut ? "i/o timeout" : ErrorMessage(ec));
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      co_await http::async_read(*c_.tls, buffer_, parser_, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return util::Fail(c_.timedOut ? "i/o timeout" : ErrorMessage(ec));
      const std::size_t n = buf.size() - body.size;
      if (n > 0) co_return n;
    }
    co_return std::size_t{0};
  }

  asio::io_context& loop_;
  Conn& c_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expectContinue_;
};

}  // namespace

awaitable<Response> HttpsServer::Impl::RunOnWorker(Handler& work, Request& req) {
  co_return co_await asio::co_spawn(
      workers, [&work, &req]() -> awaitable<Response> { co_return Guarded(work, req); }, use_awaitable);
}

void HttpsServer::Impl::LogHandshakeError(const tcp::endpoint& peer, const std::string& reason) {
  const std::string address = peer.address().to_string();
  if (handshakeLog.allow(address, Clock::now())) {
    util::log::Classic("http: TLS handshake error from " + address + ":" + std::to_string(peer.port()) + ": " +
                       reason);
  }
  ArmSummary();
}

// Once a second while any address is tracked: one line per address with lines left out.
void HttpsServer::Impl::ArmSummary() {
  if (summaryArmed || stopping) return;
  summaryArmed = true;
  summaryTimer.expires_after(std::chrono::seconds(1));
  summaryTimer.async_wait([this](error_code ec) {
    summaryArmed = false;
    if (ec) return;
    SummariseLeftOut();
    if (!handshakeLog.empty()) ArmSummary();
  });
}

void HttpsServer::Impl::SummariseLeftOut() {
  for (const auto& [address, count] : handshakeLog.takeLeftOut()) {
    util::log::Classic("http: " + std::to_string(count) + " more TLS handshake errors from " + address +
                       " left out");
  }
}

// Every session ends here, whichever way it went: its slot and socket go with it.
void HttpsServer::Impl::EndSession(Conn& c, ConnectionTable::Handle slot) {
  c.done = true;
  CancelQuietly(c.timer);
  c.Close();
  table.remove(slot);
  --sessions;
  FinishIfDrained();
}

// The client's first byte has come (or the wait ended): only now is a coroutine frame, with
// room for a request and its answer, made for the connection.
void HttpsServer::Impl::StartSession(const std::shared_ptr<Conn>& c, ConnectionTable::Handle slot, error_code ec) {
  if (stopping || c->dropped || ec) {
    if (ec && c->timedOut && !stopping && !c->dropped) LogHandshakeError(c->peer, "i/o timeout");
    EndSession(*c, slot);
    return;
  }
  try {
    asio::co_spawn(loop, RunSession(c, slot), [](std::exception_ptr) {});
  } catch (...) {
    EndSession(*c, slot);  // no memory for the session: this one connection goes
  }
}

awaitable<void> HttpsServer::Impl::RunSession(std::shared_ptr<Conn> c, ConnectionTable::Handle slot) {
  // Whatever way the session ends (an exception too), its slot and socket go with it.
  struct End {
    Impl& s;
    Conn& c;
    ConnectionTable::Handle slot;
    ~End() { s.EndSession(c, slot); }
  } end{*this, *c, slot};

  error_code ec;
  {
    std::lock_guard lock(tlsMu);
    c->ctx = tls;
  }
  c->tls.emplace(std::move(c->socket), *c->ctx);
  co_await c->tls->async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    if (!stopping && !c->dropped) LogHandshakeError(c->peer, c->timedOut ? "i/o timeout" : ErrorMessage(ec));
    co_return;
  }

  beast::flat_buffer buffer;
  for (bool first = true; !stopping; first = false) {
    Parser parser;
    parser.body_limit(boost::none);  // the report handler bounds what it reads itself
    if (!first) c->SetDeadline(limits.idle);
    table.setWaiting(slot, true);
    co_await http::async_read_header(*c->tls, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (c->timedOut || c->dropped || stopping || !IsParseError(ec)) co_return;
      // A malformed request gets a plain refusal and the connection ends.
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.set(http::field::connection, "close");
      bad.body() = "400 Bad Request";
      bad.prepare_payload();
      table.setWaiting(slot, false);
      c->SetDeadline(limits.write);
      co_await http::async_write(*c->tls, bad, asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    table.setWaiting(slot, false);
    c->SetDeadline(limits.readRequest);

    const auto& header = parser.get();
    Request req;
    req.method = std::string(header.method_string());
    req.target = std::string(header.target());
    if (auto it = header.find(http::field::authorization); it != header.end()) {
      req.authorization = std::string(it->value());
    }
    if (auto len = parser.content_length()) req.contentLength = *len;
    const bool expectContinue = beast::iequals(header[http::field::expect], "100-continue");
    const unsigned version = header.version();
    const bool keepAlive = header.keep_alive();

    RefusedBody refused;
    EmptyBody none;
    req.body = parser.is_done() ? static_cast<util::ByteSource*>(&none) : &refused;

    Response resp;
    if (req.method == "OPTIONS" && req.target == "*") {
      resp.status = 200;  // answered by the server itself, before any credential test
    } else {
      resp = Guarded(handler, req);
    }
    if (resp.work) {
      WorkerBody body(loop, *c, buffer, parser, expectContinue);
      if (!parser.is_done()) req.body = &body;
      Handler work = std::move(resp.work);
      resp = co_await RunOnWorker(work, req);
    }
    if (c->Lowest().is_open() == false) co_return;  // the deadline ended it while the worker ran

    // A body the handler left unread would be taken for the next request: end instead.
    const bool close = resp.closeAfter || !parser.is_done() || !keepAlive || stopping;
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    for (auto& [name, value] : resp.headers) res.set(name, value);
    const bool head = req.method == "HEAD";
    const std::size_t length = resp.body.size();
    if (!head) res.body() = std::move(resp.body);
    res.content_length(length);
    res.keep_alive(!close);
    c->SetDeadline(limits.write);
    if (head) {
      http::response_serializer<http::string_body> sr{res};
      co_await http::async_write_header(*c->tls, sr, asio::redirect_error(use_awaitable, ec));
    } else {
      co_await http::async_write(*c->tls, res, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) co_return;
    if (close) {
      if (!parser.is_done()) co_await DiscardBody(*c, slot, buffer, parser);
      co_return;
    }
  }
}

// Closing a socket with unread bytes in it makes the kernel answer with a reset, and a
// client still sending its body would lose the answer already sent. So the rest of a body
// is read and thrown away first, within a short time and a byte budget, as nginx's
// lingering close does.
awaitable<void> HttpsServer::Impl::DiscardBody(Conn& c, ConnectionTable::Handle slot, beast::flat_buffer& buffer,
                                               Parser& parser) {
  table.setWaiting(slot, true);
  c.SetDeadline(kLingerTime);
  char scratch[16384];
  std::size_t budget = kLingerBytes;
  while (!parser.is_done() && budget > 0 && !c.dropped && !stopping) {
    auto& body = parser.get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    error_code ec;
    co_await http::async_read(*c.tls, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec && ec != http::error::need_buffer) co_return;
    budget -= std::min(budget, sizeof scratch - body.size);
  }
}

void HttpsServer::Impl::AcceptFrom(tcp::socket socket, const tcp::endpoint& peer) {
  std::optional<uid_t> owner;
  if (owners && peer.address().is_v4() && local.address().is_v4()) {
    auto uid = owners->Uid({peer.address().to_v4().to_uint(), peer.port()},
                           {local.address().to_v4().to_uint(), local.port()});
    if (uid) owner = *uid;
  }
  auto c = std::make_shared<Conn>(std::move(socket), peer);
  auto slot = table.admit(owner, [c] {
    c->dropped = true;
    c->Close();
  });
  if (!slot) return;  // refused: the socket closes with `c`
  ++sessions;
  try {
    c->SetDeadline(limits.firstRequest);
    c->Watch();
    // No TLS state and no session frame until the client speaks: a silent connection costs
    // its socket, this small object and a timer entry.
    c->socket.async_wait(tcp::socket::wait_read,
                         [this, c, slot = *slot](error_code ec) { StartSession(c, slot, ec); });
  } catch (...) {
    EndSession(*c, *slot);
    throw;
  }
}

awaitable<void> HttpsServer::Impl::AcceptLoop() {
  for (;;) {
    error_code ec;
    tcp::endpoint peer;
    tcp::socket socket = co_await acceptor.async_accept(peer, asio::redirect_error(use_awaitable, ec));
    if (stopping || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (OutOfResources(ec)) {
        // Make room from a waiting connection; with none to let go, wait a moment rather
        // than spin on a backlog that cannot be taken.
        if (!table.dropOldestWaiting()) {
          acceptRetry.expires_after(std::chrono::milliseconds(50));
          co_await acceptRetry.async_wait(asio::redirect_error(use_awaitable, ec));
        }
        continue;
      }
      if (ec == asio::error::connection_aborted) continue;
      acceptError = ec.message();
      loop.stop();
      co_return;
    }
    try {
      AcceptFrom(std::move(socket), peer);
    } catch (...) {
      // Out of memory for this one connection: it is dropped, the server goes on.
    }
  }
}

void HttpsServer::Impl::WaitForSignal() {
  signals.async_wait([this](error_code ec, int signo) {
    if (ec) return;
    if (auto it = signalActions.find(signo); it != signalActions.end()) {
      try {
        it->second();
      } catch (...) {
      }
    }
    if (!stopping) WaitForSignal();
  });
}

void HttpsServer::Impl::BeginStop() {
  if (stopping) return;
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  CancelQuietly(acceptRetry);
  signals.cancel(ignored);
  for (auto& t : taskTimers) CancelQuietly(t);
  CancelQuietly(summaryTimer);
  SummariseLeftOut();
  table.dropAllWaiting();
  drainTimer.expires_after(limits.drain);
  drainTimer.async_wait([this](error_code ec) {
    if (ec) return;
    drained = false;
    loop.stop();
  });
  FinishIfDrained();
}

void HttpsServer::Impl::FinishIfDrained() {
  if (!stopping || sessions > 0 || tasksRunning > 0) return;
  CancelQuietly(drainTimer);
}

void HttpsServer::Impl::Arm(std::size_t task, std::chrono::milliseconds delay) {
  auto timer = std::next(taskTimers.begin(), static_cast<std::ptrdiff_t>(task));
  timer->expires_after(delay);
  timer->async_wait([this, task](error_code ec) {
    if (ec || stopping) return;
    if (taskOnLoop[task]) {
      std::optional<std::chrono::milliseconds> next;
      try {
        next = tasks[task]();
      } catch (...) {
      }
      if (next) Arm(task, *next);
      return;
    }
    ++tasksRunning;
    asio::co_spawn(
        workers,
        [this, task]() -> awaitable<std::optional<std::chrono::milliseconds>> {
          try {
            co_return tasks[task]();
          } catch (...) {
            co_return std::nullopt;
          }
        },
        // Back on the loop, which owns the counters and the timers.
        asio::bind_executor(loop, [this, task](std::exception_ptr, std::optional<std::chrono::milliseconds> next) {
          --tasksRunning;
          if (next && !stopping) Arm(task, *next);
          FinishIfDrained();
        }));
  });
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() = default;

util::Result<std::unique_ptr<HttpsServer>> HttpsServer::listen(const std::string& host, const std::string& port,
                                                               const std::string& certFile, Handler handler,
                                                               ServerLimits limits) {
  std::size_t capacity = limits.maxConnections;
  if (capacity == 0) {
    const auto limit = util::sys::FileLimit();
    const std::uint64_t files = limit ? *limit : 1024;
    capacity = files > 2 * kReservedDescriptors ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       files - kReservedDescriptors, 1u << 20))
                                                 : kReservedDescriptors;
  }
  auto impl = std::make_unique<Impl>(std::move(handler), limits, capacity);
  const std::string address = host + ":" + port;

  auto portNumber = ResolvePort(port);
  if (!portNumber) return util::Fail("listen tcp: " + portNumber.error().text);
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
  TRY(impl->tls, LoadCertificate(certFile));

  // Without socket diagnostics no owner is known, and every client is treated alike.
  if (auto owners = util::SocketOwners::Open()) impl->owners.emplace(std::move(*owners));
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

std::uint16_t HttpsServer::port() const { return impl_->port; }
bool HttpsServer::drained() const { return impl_->drained; }

void HttpsServer::onSignal(int signo, std::function<void()> action) {
  impl_->signals.add(signo);
  impl_->signalActions[signo] = std::move(action);
}

void HttpsServer::Impl::AddTask(std::chrono::milliseconds first, Task task, bool onLoop) {
  asio::post(loop, [this, first, onLoop, task = std::move(task)]() mutable {
    if (stopping) return;
    tasks.push_back(std::move(task));
    taskOnLoop.push_back(onLoop);
    taskTimers.emplace_back(loop);
    Arm(tasks.size() - 1, first);
  });
}

void HttpsServer::schedule(std::chrono::milliseconds first, Task task) { impl_->AddTask(first, std::move(task), false); }

void HttpsServer::scheduleOnLoop(std::chrono::milliseconds first, Task task) {
  impl_->AddTask(first, std::move(task), true);
}

util::Status HttpsServer::reloadCertificate(const std::string& certFile) {
  TRY(auto tls, LoadCertificate(certFile));
  std::lock_guard lock(impl_->tlsMu);
  impl_->tls = std::move(tls);  // connections hold the context they started with
  return {};
}

util::Status HttpsServer::serve() {
  Impl& s = *impl_;
  asio::co_spawn(s.loop, s.AcceptLoop(), [](std::exception_ptr) {});
  std::vector<int> handled;
  for (const auto& [signo, action] : s.signalActions) handled.push_back(signo);
  if (!handled.empty()) s.WaitForSignal();
  // Signals that came before the loop ran were held back (blocked) by the caller; they are
  // delivered here, to this thread, whose loop is now ready for them.
  util::sys::UnblockSignals(handled);
  s.loop.run();
  if (!s.acceptError.empty()) return util::Fail("accept tcp: " + s.acceptError);
  return {};
}

void HttpsServer::stop() {
  Impl& s = *impl_;
  asio::post(s.loop, [&s] { s.BeginStop(); });
}

}  // namespace collector
