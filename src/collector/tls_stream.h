// The server's TLS: its context, and each connection's side over a socket the event loop owns.
// Every OpenSSL call of the server is here (the mailer's client side has its own).
//
// TlsStream(socket, ctx, waits) — a new server-side TLS state for the socket; the socket stays
//                  the caller's (closing it is how a connection is ended), and the stream must
//                  not outlive it or move. waits.beforeWait() is called each time the stream is
//                  about to wait for the socket (the caller's moment to arm its deadline); a
//                  step that needs no wait calls nothing.
// tryHandshake(ec), tryRead(buf, ec), tryWrite(bytes, ec) — one step without waiting: true
//                  once the handshake is done; the bytes read (at most buf.size()) or written.
//                  Nothing done and `ec` clear: call wait(), then try again (a write with the
//                  same bytes, as OpenSSL requires). `ec` set: the stream failed.
// wait()         — waits for what the last step asked for: input from the socket, or room in
//                  its send buffer.
// handshake(), write(bytes) — the same steps and waits until done: the handshake, or all of
//                  the bytes out.
// closeNotify()  — before an orderly close of the socket: one attempt, without waiting, to
//                  send the close_notify alert (an answer that was written out whole, an idle
//                  connection let go). Nothing once a step failed, a write waits for room, or
//                  the handshake is not done: a connection cut short ends without it.
// laterErrors()  — after a failure with OpenSSL's reason: the further errors OpenSSL queued
//                  with it, oldest first, joined with "; " (empty when there were none).
// A read ends with asio::error::eof when the client closed with close_notify, and with
// ssl::error::stream_truncated when it closed without. Every failure is an error_code: the
// socket's own, operation_aborted once the socket was closed under the stream, or OpenSSL's
// reason (asio's SSL category, so messages read as asio's TLS stream worded them). Everything
// runs on the loop's thread.
#pragma once

#include <openssl/ssl.h>

// clang-format off
#include <utility>  // first: Boost 1.74's awaitable.hpp uses std::exchange without including it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace collector {

class TlsStream {
 public:
  class Waits {
   public:
    virtual void beforeWait() = 0;

   protected:
    ~Waits() = default;
  };

  TlsStream(boost::asio::ip::tcp::socket& socket, SSL_CTX* ctx, Waits& waits);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  bool tryHandshake(boost::system::error_code& ec);
  std::size_t tryRead(std::span<char> buf, boost::system::error_code& ec);
  std::size_t tryWrite(std::string_view bytes, boost::system::error_code& ec);
  boost::asio::awaitable<boost::system::error_code> wait();

  boost::asio::awaitable<boost::system::error_code> handshake();
  boost::asio::awaitable<boost::system::error_code> write(std::string_view bytes);

  void closeNotify();
  std::string_view laterErrors() const { return laterErrors_ ? std::string_view(*laterErrors_) : std::string_view(); }

 private:
  struct Bio;
  enum class Want : unsigned char { Input, Room };
  // After an OpenSSL call that did not succeed: notes what it waits for, or sets `ec`.
  void settle(int rc, boost::system::error_code& ec);
  template <class Call>
  std::size_t step(Call call, boost::system::error_code& ec);

  boost::asio::ip::tcp::socket& socket_;
  Waits& waits_;
  SSL* ssl_ = nullptr;
  // Ciphertext received and not yet taken by OpenSSL: [begin_, end_) of in_.
  std::unique_ptr<char[]> in_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  int sendErrno_ = 0;  // why the last send failed, for OpenSSL's SSL_ERROR_SYSCALL
  Want want_ = Want::Input;
  bool failed_ = false;                       // a step failed, or the client's side ended without close_notify
  std::unique_ptr<std::string> laterErrors_;  // made by a failure that OpenSSL gave several reasons for
};

}  // namespace collector
