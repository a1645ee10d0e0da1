#include "collector/https_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "util/error.h"
#include "util/log.h"

namespace collector {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Stream = beast::ssl_stream<beast::tcp_stream>;

// How long and how many threads wait for a next connection once theirs has ended.
constexpr auto kIdleThreadLife = std::chrono::seconds(10);
constexpr std::size_t kMaxIdleThreads = 32;

// Runs one asynchronous operation on a connection's private io_context to its end, so
// that the connection's thread reads like blocking code while beast's deadlines apply.
template <class Start>
error_code Await(asio::io_context& ioc, Start&& start) {
  error_code result = asio::error::would_block;
  bool done = false;
  start([&](error_code ec, std::size_t = 0) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  return result;
}

std::string ErrorMessage(const error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec == beast::error::timeout) return "i/o timeout";
  return ec.message();
}

std::string PeerText(const tcp::socket& s) {
  error_code ec;
  const tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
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

}  // namespace

struct Connection {
  explicit Connection(ssl::context& ctx) : stream(ioc, ctx) {}
  asio::io_context ioc{1};
  Stream stream;
  bool idle = false;  // touched only on the connection's own thread
};

struct HttpsServer::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  ssl::context ctx{ssl::context::tls_server};
  Handler handler;
  ServerLimits limits;
  std::uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<Connection*> live;
  std::size_t active = 0;
  std::atomic<bool> stopping{false};
  std::string acceptError;  // set on the accepting thread when accepting fails for good

  // Threads whose connection has ended wait a while for the next one: making and ending a
  // thread for every connection (stack mapping, TLB shootdowns on every CPU) costs more
  // than the TLS handshake itself. Guarded by mu.
  std::condition_variable idleCv;
  std::deque<tcp::socket> handedOver;  // accepted sockets that an idle thread will take
  std::size_t idleThreads = 0;
  std::size_t threads = 0;  // connection threads alive, idle or not

  void AcceptNext();
  void Work(tcp::socket socket);
  void Serve(tcp::socket socket);
  void ServeRequests(Connection& c);
};

namespace {

// The request body as a pull stream over beast's incremental parser.
class BodySource final : public util::ByteSource {
 public:
  BodySource(Connection& c, beast::flat_buffer& buffer, http::request_parser<http::buffer_body>& parser,
             bool expectContinue)
      : c_(c), buffer_(buffer), parser_(parser), expectContinue_(expectContinue) {}

  util::Result<std::size_t> Read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    if (expectContinue_) {
      // The client waits for a go-ahead before it sends the body it announced.
      expectContinue_ = false;
      http::response<http::empty_body> cont{http::status::continue_, 11};
      const error_code ec = Await(c_.ioc, [&](auto h) { http::async_write(c_.stream, cont, h); });
      if (ec) return util::Fail(ErrorMessage(ec));
    }
    while (!parser_.is_done()) {
      auto& body = parser_.get().body();
      body.data = buf.data();
      body.size = buf.size();
      error_code ec = Await(c_.ioc, [&](auto h) { http::async_read(c_.stream, buffer_, parser_, h); });
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return util::Fail(ErrorMessage(ec));
      const std::size_t n = buf.size() - body.size;
      if (n > 0) return n;
    }
    return std::size_t{0};
  }

 private:
  Connection& c_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::buffer_body>& parser_;
  bool expectContinue_;
};

class EmptySource final : public util::ByteSource {
 public:
  util::Result<std::size_t> Read(std::span<char>) override { return std::size_t{0}; }
};

}  // namespace

void HttpsServer::Impl::ServeRequests(Connection& c) {
  auto& lowest = beast::get_lowest_layer(c.stream);
  // Taken now: a deadline closes the socket, and the address goes with it.
  const std::string peer = PeerText(lowest.socket());
  // Before its first request a connection carries no report, so a stop ends the handshake
  // as it ends a wait for a request: a client that connects and stays silent must not hold
  // the stop for the whole handshake limit. The connection is listed by now, so a stop
  // either sees it or came before this test.
  if (stopping.load()) return;
  lowest.expires_after(limits.readRequest);
  c.idle = true;
  error_code ec = Await(c.ioc, [&](auto h) { c.stream.async_handshake(ssl::stream_base::server, h); });
  c.idle = false;
  if (ec) {
    if (ec != asio::error::operation_aborted || !stopping.load()) {
      util::log::Classic("http: TLS handshake error from " + peer + ": " + ErrorMessage(ec));
    }
    return;
  }

  beast::flat_buffer buffer;
  for (bool first = true; !stopping.load(); first = false) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the report handler bounds what it reads itself
    lowest.expires_after(first ? limits.readRequest : limits.idle);
    c.idle = true;
    ec = Await(c.ioc, [&](auto h) { http::async_read_header(c.stream, buffer, parser, h); });
    c.idle = false;
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated ||
          ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
        return;
      }
      // A malformed request gets a plain refusal and the connection ends.
      http::response<http::string_body> bad{http::status::bad_request, 11};
      bad.set(http::field::content_type, "text/plain; charset=utf-8");
      bad.set(http::field::connection, "close");
      bad.body() = "400 Bad Request";
      bad.prepare_payload();
      lowest.expires_after(limits.write);
      Await(c.ioc, [&](auto h) { http::async_write(c.stream, bad, h); });
      return;
    }
    lowest.expires_after(limits.readRequest);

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

    BodySource body(c, buffer, parser, expectContinue);
    EmptySource none;
    req.body = parser.is_done() ? static_cast<util::ByteSource*>(&none) : &body;

    Response resp;
    if (req.method == "OPTIONS" && req.target == "*") {
      resp.status = 200;  // answered by the server itself, before any credential test
    } else {
      resp = handler(req);
    }

    // A body the handler left unread would be taken for the next request: end instead.
    const bool close = resp.closeAfter || !parser.is_done() || !keepAlive || stopping.load();
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    for (auto& [name, value] : resp.headers) res.set(name, value);
    const bool head = req.method == "HEAD";
    const std::size_t length = resp.body.size();
    if (!head) res.body() = std::move(resp.body);
    res.content_length(length);
    res.keep_alive(!close);
    lowest.expires_after(limits.write);
    if (head) {
      http::response_serializer<http::string_body> sr{res};
      ec = Await(c.ioc, [&](auto h) { http::async_write_header(c.stream, sr, h); });
    } else {
      ec = Await(c.ioc, [&](auto h) { http::async_write(c.stream, res, h); });
    }
    if (ec || close) return;
  }
}

void HttpsServer::Impl::Serve(tcp::socket socket) {
  {
    Connection c(ctx);
    {
      std::lock_guard lock(mu);
      live.insert(&c);
    }
    error_code ec;
    const auto proto = socket.local_endpoint(ec).protocol();
    beast::get_lowest_layer(c.stream).socket().assign(proto, socket.release(ec), ec);
    if (!ec) ServeRequests(c);
    error_code ignored;
    beast::get_lowest_layer(c.stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c.stream).socket().close(ignored);
    std::lock_guard lock(mu);
    live.erase(&c);
  }
  // Counted off only once the connection is gone, so that a stop that waits for the
  // count waits for the connection's own clean-up too.
  std::lock_guard lock(mu);
  --active;
  cv.notify_all();
}

void HttpsServer::Impl::Work(tcp::socket socket) {
  for (;;) {
    Serve(std::move(socket));
    std::unique_lock lock(mu);
    if (idleThreads >= kMaxIdleThreads) break;
    ++idleThreads;
    idleCv.wait_for(lock, kIdleThreadLife, [&] { return !handedOver.empty() || stopping.load(); });
    --idleThreads;
    if (handedOver.empty()) break;
    socket = std::move(handedOver.front());
    handedOver.pop_front();
  }
  // The last touch of the server: the destructor waits for this count to reach zero.
  std::lock_guard lock(mu);
  --threads;
  cv.notify_all();
}

void HttpsServer::Impl::AcceptNext() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (stopping.load() || ec == asio::error::operation_aborted) return;
    if (ec) {
      // Running out of descriptors or memory passes; anything else ends the server.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        AcceptNext();
        return;
      }
      acceptError = ec.message();
      error_code ignored;
      acceptor.close(ignored);
      return;
    }
    {
      // At the cap, accepting waits for a connection to end; the kernel's backlog
      // holds the newcomers meanwhile.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return active < limits.maxConnections || stopping.load(); });
      ++active;
      if (idleThreads > handedOver.size()) {
        handedOver.push_back(std::move(socket));
        idleCv.notify_one();
        lock.unlock();
        AcceptNext();
        return;
      }
    }
    {
      std::lock_guard lock(mu);
      ++threads;
    }
    std::thread([this, s = std::move(socket)]() mutable { Work(std::move(s)); }).detach();
    AcceptNext();
  });
}

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsServer::~HttpsServer() {
  // Connection threads use the server's members to their last step: idle ones are woken to
  // leave, busy ones finish their request (within the drain bound) before it goes.
  if (!impl_) return;
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.stopping.store(true);
  s.idleCv.notify_all();
  s.cv.wait_for(lock, s.limits.drain, [&] { return s.threads == 0; });
}

util::Result<std::unique_ptr<HttpsServer>> HttpsServer::Listen(const std::string& host, const std::string& port,
                                                               const std::string& certFile, Handler handler,
                                                               ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->limits = limits;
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
  impl->port = impl->acceptor.local_endpoint(ec).port();

  // The socket is open first; only then are certificate and key read, both from the one file.
  if (const int fd = ::open(certFile.c_str(), O_RDONLY | O_CLOEXEC); fd < 0) {
    return util::Fail("open " + certFile + ": " + util::ErrnoText(errno));
  } else {
    ::close(fd);
  }
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
  impl->ctx.use_certificate_chain_file(certFile, ec);
  if (ec) return util::Fail("tls: failed to load certificate from " + certFile + ": " + ec.message());
  impl->ctx.use_private_key_file(certFile, ssl::context::pem, ec);
  if (ec) return util::Fail("tls: failed to load private key from " + certFile + ": " + ec.message());
  if (SSL_CTX_check_private_key(impl->ctx.native_handle()) != 1) {
    return util::Fail("tls: private key does not match public key");
  }
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

std::uint16_t HttpsServer::Port() const { return impl_->port; }

util::Status HttpsServer::Serve() {
  Impl& s = *impl_;
  s.AcceptNext();
  s.ioc.run();
  if (!s.stopping.load()) return util::Fail("accept tcp: " + s.acceptError);
  // Requests in progress finish their stores and mails; idle connections were closed.
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, s.limits.drain, [&] { return s.active == 0; });
  return {};
}

void HttpsServer::Stop() {
  Impl& s = *impl_;
  s.stopping.store(true);
  asio::post(s.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
  std::lock_guard lock(s.mu);
  for (Connection* c : s.live) {
    asio::post(c->ioc, [c] {
      if (!c->idle) return;
      error_code ignored;
      beast::get_lowest_layer(c->stream).socket().cancel(ignored);
    });
  }
  s.cv.notify_all();
  s.idleCv.notify_all();
}

}  // namespace collector
