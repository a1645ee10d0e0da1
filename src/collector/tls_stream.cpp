// TLS straight over the socket
// ============================
//
// Asio's TLS stream puts OpenSSL between two memory buffers of its own and drives it with a
// composed operation per read and per write: every SSL_read that wants input becomes a
// socket read into one buffer, a copy into OpenSSL, another SSL_read, each step a handler
// through the loop's scheduler, and every answer a further round of the same to get it out.
// For the agent's one report that is nothing, but a liveness check on a kept connection is
// little else, and it made the collector spend about a third more CPU per request than nginx,
// which lets OpenSSL read and write its socket itself.
//
// So here OpenSSL does the same as in nginx, with two differences the event loop asks for:
//
// - Reading goes through the loop. OpenSSL reads from `in_`, which holds what the socket last
//   gave; when it is empty OpenSSL says "want read", and only then does the stream ask the
//   socket, through asio's own receive. Asio (Boost 1.81) tries the read at once while the
//   socket's last read found data, and waits for readiness (the socket stays in the loop's
//   epoll set) once one found nothing: a kept connection whose client is slower than the
//   server costs a recv that finds nothing and one that finds the next request, the two reads
//   nginx makes per request too. Asking the kernel for readiness ourselves (async_wait) would
//   save the first but cost an epoll_ctl on every wait instead.
// - Writing goes straight to the socket, from OpenSSL, with send(MSG_DONTWAIT|MSG_NOSIGNAL):
//   an answer is out before the coroutine that wrote it gives up the thread. Only a full
//   socket buffer makes the stream wait (for writability), then OpenSSL is asked again with
//   the same bytes, as it requires.
//
// The socket stays the connection's: closing it ends the stream. A send then finds no
// descriptor (the BIO reads it from the socket at every call, so a number the kernel gave to
// a newer connection is never written to), and a pending receive or wait ends with
// operation_aborted. The BIO method is made once for the process.

#include "collector/tls_stream.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "util/sys.h"

namespace collector {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// Ciphertext taken from the socket at a time. A request's header fits many times over; a
// larger record (a report's body comes in 16 KiB ones) takes a few receives, which costs
// less than holding a record's worth for every open connection.
constexpr std::size_t kReceiveSize = 4096;

// OpenSSL's error queue is per thread and must be empty before an I/O call for
// SSL_get_error() to tell "wait" from "failed". Clearing it walks all its slots, which showed
// in every request's profile, so it is cleared only when something is in it.
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// OpenSSL's side of the stream: reads from `in_`, writes to the socket.
struct TlsStream::Bio {
  static BIO_METHOD* method() {
    static BIO_METHOD* const m = make();
    return m;
  }

  static BIO_METHOD* make() {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "collector socket");
    if (m == nullptr) return nullptr;
    BIO_meth_set_read(m, &read);
    BIO_meth_set_write(m, &write);
    BIO_meth_set_ctrl(m, &ctrl);
    BIO_meth_set_create(m, &create);
    return m;
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static int read(BIO* b, char* out, int size) {
    auto& s = *static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const std::size_t n = std::min(s.end_ - s.begin_, static_cast<std::size_t>(std::max(size, 0)));
    if (n == 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    std::memcpy(out, s.in_.get() + s.begin_, n);
    s.begin_ += n;
    return static_cast<int>(n);
  }

  static int write(BIO* b, const char* in, int size) {
    auto& s = *static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    auto sent = util::sys::sendNow(s.socket_.native_handle(), in, static_cast<std::size_t>(std::max(size, 0)));
    if (sent) return static_cast<int>(*sent);
    if (sent.error().code == EAGAIN || sent.error().code == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      s.sendErrno_ = sent.error().code;
    }
    return -1;
  }

  // OpenSSL flushes after each flight of records; the bytes are with the kernel already.
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
};

TlsStream::TlsStream(asio::ip::tcp::socket& socket, SSL_CTX* ctx, Waits& waits) : socket_(socket), waits_(waits) {
  BIO_METHOD* method = Bio::method();
  if (method == nullptr) return;
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsStream::settle(int rc, error_code& ec) {
  switch (SSL_get_error(ssl_, rc)) {
    case SSL_ERROR_WANT_READ: want_ = Want::Input; return;
    case SSL_ERROR_WANT_WRITE: want_ = Want::Room; return;
    case SSL_ERROR_ZERO_RETURN: ec = asio::error::eof; return;
    case SSL_ERROR_SYSCALL:
      failed_ = true;
      ec = sendErrno_ != 0 ? error_code(sendErrno_, boost::system::system_category())
                           : error_code(asio::ssl::error::stream_truncated);
      return;
    default: {
      failed_ = true;
      const unsigned long e = ERR_get_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        clearErrors();
        ec = asio::ssl::error::stream_truncated;
        return;
      }
      ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      // OpenSSL queues the oldest error first (a decryption that failed, say) and then what
      // each layer above made of it ("decryption failed or bad record mac"): all of them tell
      // what happened, as nginx logs them.
      for (unsigned long next = ERR_get_error(); next != 0; next = ERR_get_error()) {
        if (!laterErrors_) {
          laterErrors_ = std::make_unique<std::string>();
        } else {
          laterErrors_->append("; ");
        }
        laterErrors_->append(asio::error::get_ssl_category().message(static_cast<int>(next)));
      }
      return;
    }
  }
}

// One OpenSSL call, with the error queue empty before it as SSL_get_error() needs: `call`
// returns OpenSSL's result and sets the bytes it moved (1 for a finished handshake).
template <class Call>
std::size_t TlsStream::step(Call call, error_code& ec) {
  ec = {};
  if (ssl_ == nullptr) {
    ec = asio::error::no_memory;
    return 0;
  }
  clearErrors();
  sendErrno_ = 0;
  std::size_t n = 0;
  const int rc = call(n);
  if (rc == 1) {
    want_ = Want::Input;  // nothing of ours is left half-written
    return n;
  }
  settle(rc, ec);
  return 0;
}

bool TlsStream::tryHandshake(error_code& ec) {
  return step(
             [this](std::size_t& done) {
               const int rc = SSL_do_handshake(ssl_);
               done = rc == 1 ? 1 : 0;
               return rc;
             },
             ec) == 1;
}

std::size_t TlsStream::tryRead(std::span<char> buf, error_code& ec) {
  return step([&](std::size_t& n) { return SSL_read_ex(ssl_, buf.data(), buf.size(), &n); }, ec);
}

std::size_t TlsStream::tryWrite(std::string_view bytes, error_code& ec) {
  return step([&](std::size_t& n) { return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n); }, ec);
}

// Input: more ciphertext from the socket into `in_`, through asio's receive (see above).
// Room: the socket writable again.
asio::awaitable<error_code> TlsStream::wait() {
  error_code ec;
  if (want_ == Want::Room) {
    waits_.beforeWait();
    co_await socket_.async_wait(asio::socket_base::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  if (!in_) in_ = std::make_unique_for_overwrite<char[]>(kReceiveSize);
  if (begin_ > 0) {
    std::memmove(in_.get(), in_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kReceiveSize) co_return ec;  // OpenSSL has unread bytes to take first
  waits_.beforeWait();
  const std::size_t n = co_await socket_.async_receive(asio::buffer(in_.get() + end_, kReceiveSize - end_),
                                                       asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;  // no close_notify came first
  if (ec) {
    failed_ = true;
  } else {
    end_ += n;
  }
  co_return ec;
}

// One attempt, never a wait: a client that does not read (a full socket buffer) must not hold
// the connection, and the client's own close_notify is not waited for either (RFC 8446 6.1
// lets the closing side go at once). Whatever OpenSSL could not write is dropped with the
// socket.
void TlsStream::closeNotify() {
  if (ssl_ == nullptr || failed_ || want_ == Want::Room || SSL_is_init_finished(ssl_) != 1) return;
  clearErrors();
  sendErrno_ = 0;
  SSL_shutdown(ssl_);
  clearErrors();
}

asio::awaitable<error_code> TlsStream::handshake() {
  error_code ec;
  while (!tryHandshake(ec)) {
    if (ec) co_return ec;
    if ((ec = co_await wait())) co_return ec;
  }
  co_return ec;
}

asio::awaitable<error_code> TlsStream::write(std::string_view bytes) {
  error_code ec;
  while (!bytes.empty()) {
    const std::size_t n = tryWrite(bytes, ec);
    if (ec) co_return ec;
    if (n > 0) {
      bytes.remove_prefix(n);
    } else if ((ec = co_await wait())) {
      co_return ec;
    }
  }
  co_return ec;
}

}  // namespace collector
