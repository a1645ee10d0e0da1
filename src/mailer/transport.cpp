#include "mailer/transport.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/version.hpp>
#include <optional>

namespace mailer {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A server line longer than this is not SMTP; refusing it bounds what a hostile peer can
// make the process buffer.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
// How often a step in progress looks whether the collector is stopping.
constexpr std::chrono::milliseconds kSlice{50};

std::string joinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The error OpenSSL queued for a failed allocation of its own state, as Asio words it.
error_code lastTlsError() {
  const unsigned long err = ERR_get_error();
  if (ERR_SYSTEM_ERROR(err))
    return error_code(static_cast<int>(ERR_GET_REASON(err)), asio::error::get_system_category());
  return error_code(static_cast<int>(err), asio::error::get_ssl_category());
}

// "reason [category:value]", as error_code::what() words it from Boost 1.78 on (EL9 has 1.75).
std::string describe(const error_code& ec) {
  return fmt::format("{} [{}:{}]", ec.message(), ec.category().name(), ec.value());
}

}  // namespace

struct Transport::Impl {
  explicit Impl(const std::atomic<bool>* c) : cancelled(c) {}

  const std::atomic<bool>* cancelled;
  // A private io_context per connection: the calling thread drives it, so attempts on other
  // threads never share state.
  asio::io_context io{1};
  tcp::socket socket{io};
  std::optional<ssl::context> tlsContext;
  std::optional<ssl::stream<tcp::socket&>> tls;
  std::string buffer;  // bytes read past the last line handed out
  std::string peer;    // host:port, for error texts
  // When the grace a stop gives ends: set when the stop is first seen, and never set again, so
  // that a reply of many lines gets one grace in all, not one per line.
  std::optional<Deadline> graceEnds;

  enum class Outcome { Done, TimedOut, Cancelled };

  // Runs the one pending operation to its end, in slices short enough to notice a stop. When
  // the deadline or a stop comes first, closing the socket makes the operation finish with
  // an error, which is then drained; the caller reports why.
  //
  // With a grace, a stop does not cut the operation off at once: it may go on for that long
  // after the stop is first seen (and never past its deadline), however many reads follow.
  // The reply to the end of the data is read so: the relay has the whole message by then, and
  // an answer cut off would leave the alert queued and send it again after the next start.
  Outcome run(Deadline by, std::chrono::milliseconds graceAtStop = {}) {
    io.restart();
    bool graced = false;
    for (;;) {
      if (cancelled != nullptr && cancelled->load()) {
        if (graceAtStop.count() <= 0) break;
        if (!graced) {
          graced = true;
          if (!graceEnds) graceEnds = std::chrono::steady_clock::now() + graceAtStop;
          by = std::min<Deadline>(by, *graceEnds);
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= by) break;
      io.run_for(std::min<std::chrono::steady_clock::duration>(by - now, kSlice));
      if (io.stopped()) return Outcome::Done;
    }
    const bool stop = cancelled != nullptr && cancelled->load();
    error_code ignored;
    socket.close(ignored);
    io.restart();
    io.run();
    return stop ? Outcome::Cancelled : Outcome::TimedOut;
  }

  template <class Op>
  error_code runOp(Deadline by, Outcome& outcome, Op start) {
    error_code result;
    start([&result](const error_code& ec, auto&&...) { result = ec; });
    outcome = run(by);
    return result;
  }

  // The text of a step that did not finish: "OP tcp PEER: i/o timeout" or the stop.
  std::string unfinished(std::string_view op, Outcome outcome) const {
    if (outcome == Outcome::Cancelled) return fmt::format("{} tcp {}: cut off: the collector is stopping", op, peer);
    return fmt::format("{} tcp {}: i/o timeout", op, peer);
  }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Transport::~Transport() { close(); }

void Transport::close() {
  if (impl_) {
    error_code ignored;
    impl_->socket.close(ignored);
  }
}

util::Result<std::unique_ptr<Transport>> Transport::open(const std::string& host, const std::string& port, Deadline by,
                                                         const std::atomic<bool>* cancelled) {
  auto impl = std::make_unique<Impl>(cancelled);
  impl->peer = joinHostPort(host, port);
  // The resolver runs in the calling thread; the system resolver bounds its own wait.
  tcp::resolver resolver(impl->io);
  error_code ec;
  const auto endpoints = resolver.resolve(host, port, tcp::resolver::flags{}, ec);
  if (ec) return util::Fail(fmt::format("dial tcp {}: lookup {}: {}", impl->peer, host, ec.message()));

  Impl::Outcome outcome{};
  ec =
      impl->runOp(by, outcome, [&](auto handler) { asio::async_connect(impl->socket, endpoints, std::move(handler)); });
  if (outcome != Impl::Outcome::Done) return util::Fail(impl->unfinished("dial", outcome));
  if (ec) return util::Fail(fmt::format("dial tcp {}: {}", impl->peer, ec.message()));
  return std::unique_ptr<Transport>(new Transport(std::move(impl)));
}

util::Result<std::string> Transport::readLine(Deadline by, std::chrono::milliseconds graceAtStop) {
  Impl& c = *impl_;
  std::size_t end = c.buffer.find('\n');
  if (end == std::string::npos) {
    std::size_t n = 0;
    error_code result;
    auto handler = [&](const error_code& ec, std::size_t len) {
      result = ec;
      n = len;
    };
    if (c.tls) {
      asio::async_read_until(*c.tls, asio::dynamic_buffer(c.buffer, kMaxReplyLine), '\n', handler);
    } else {
      asio::async_read_until(c.socket, asio::dynamic_buffer(c.buffer, kMaxReplyLine), '\n', handler);
    }
    if (const auto outcome = c.run(by, graceAtStop); outcome != Impl::Outcome::Done)
      return util::Fail(c.unfinished("read", outcome));
    if (result == asio::error::not_found) return util::Fail(fmt::format("read tcp {}: line too long", c.peer));
    if (result == asio::error::eof) return util::Fail(fmt::format("read tcp {}: EOF", c.peer));
    if (result) return util::Fail(fmt::format("read tcp {}: {}", c.peer, result.message()));
    end = n - 1;
  }
  std::string line = c.buffer.substr(0, end);
  c.buffer.erase(0, end + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

util::Status Transport::write(std::string_view bytes, Deadline by) {
  Impl& c = *impl_;
  Impl::Outcome outcome{};
  const error_code ec = c.runOp(by, outcome, [&](auto handler) {
    if (c.tls) {
      asio::async_write(*c.tls, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    } else {
      asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    }
  });
  if (outcome != Impl::Outcome::Done) return util::Fail(c.unfinished("write", outcome));
  if (ec) return util::Fail(fmt::format("write tcp {}: {}", c.peer, ec.message()));
  return {};
}

util::Status Transport::startTls(const std::string& serverName, Deadline by, bool verify, bool* certificateRefused) {
  Impl& c = *impl_;
  if (c.tls) return util::Fail("tls: the connection is already encrypted");
  // Without a name there is nothing to check the certificate against, and OpenSSL would
  // then skip the name check altogether.
  if (verify && serverName.empty()) return util::Fail("tls: no server name to verify the certificate against");
  // Anything the server sent after its go-ahead was sent in plain text and must not be
  // taken for a reply inside the encrypted session.
  c.buffer.clear();

  // The context and the session are made here rather than by Asio's constructors, which
  // throw when OpenSSL cannot allocate them; the error keeps Asio's wording.
  SSL_CTX* contextHandle = SSL_CTX_new(TLS_client_method());
  if (contextHandle == nullptr) {
    return util::Fail(fmt::format("tls: handshake with {}: context: {}", c.peer, describe(lastTlsError())));
  }
  c.tlsContext.emplace(contextHandle);
  error_code ec;
  c.tlsContext->set_options(ssl::context::no_compression, ec);
  // The default trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
  c.tlsContext->set_default_verify_paths(ec);
  if (ec) return util::Fail("tls: loading the trusted certificates: " + ec.message());
  c.tlsContext->set_verify_mode(verify ? ssl::verify_peer : ssl::verify_none, ec);
  SSL_CTX_set_min_proto_version(c.tlsContext->native_handle(), TLS1_2_VERSION);

  SSL* s = SSL_new(c.tlsContext->native_handle());
  if (s == nullptr)
    return util::Fail(fmt::format("tls: handshake with {}: engine: {}", c.peer, describe(lastTlsError())));
#if BOOST_VERSION >= 108100
  c.tls.emplace(c.socket, s);
#else
  // Older Asio (EL9's Boost 1.75) cannot take a session of our making: it makes its own and
  // throws when OpenSSL cannot, so the one made above goes back. Boost 1.81 is the oldest
  // checked to take it; scripts/test's boost174 stage builds this branch.
  SSL_free(s);
  try {
    c.tls.emplace(c.socket, *c.tlsContext);
  } catch (const boost::system::system_error& e) {
    return util::Fail(fmt::format("tls: handshake with {}: {}", c.peer, describe(e.code())));
  }
  s = c.tls->native_handle();
#endif
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  error_code notAddress;
  asio::ip::make_address(serverName, notAddress);
  if (!verify) {
    // Nothing to check; a name still goes out as SNI, so that a relay with several
    // certificates picks the one it would show a verifying client.
    if (notAddress && !serverName.empty() && SSL_set_tlsext_host_name(s, serverName.c_str()) != 1) {
      return util::Fail("tls: cannot name " + serverName + " to the server");
    }
  } else if (!notAddress) {
    // An address is checked against the certificate's IP entries; SNI carries names only.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) != 1) {
      return util::Fail("tls: cannot check the certificate against " + serverName);
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) != 1 ||
        SSL_set_tlsext_host_name(s, serverName.c_str()) != 1) {
      return util::Fail("tls: cannot check the certificate against " + serverName);
    }
  }

  Impl::Outcome outcome{};
  ec =
      c.runOp(by, outcome, [&](auto handler) { c.tls->async_handshake(ssl::stream_base::client, std::move(handler)); });
  if (outcome == Impl::Outcome::Cancelled) return util::Fail(c.unfinished("tls handshake", outcome));
  if (outcome == Impl::Outcome::TimedOut) return util::Fail(fmt::format("tls: handshake with {}: i/o timeout", c.peer));
  if (ec) {
    const long verdict = verify ? SSL_get_verify_result(s) : X509_V_OK;
    if (verdict != X509_V_OK) {
      if (certificateRefused != nullptr) *certificateRefused = true;
      return util::Fail(
          fmt::format("tls: certificate of {} not accepted: {}", serverName, X509_verify_cert_error_string(verdict)));
    }
    return util::Fail(fmt::format("tls: handshake with {}: {}", c.peer, ec.message()));
  }
  return {};
}

}  // namespace mailer
