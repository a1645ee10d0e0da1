// The SMTP dialogue (RFC 5321), without authentication. The client always names itself
// "localhost" and switches to TLS when the server offers STARTTLS, as its TlsUse says. One session carries
// any number of messages; a session ends with QUIT, and is dropped without it only when the
// peer has gone or a deadline has passed.
//
// Envelope        — envelope sender, the one recipient text and the message bytes.
// validateLine()  — refuses a command argument that holds CR or LF.
// dotStuff()      — the message as DATA carries it: every line end (CR LF, or a CR or a LF
//                   alone) sent as CR LF, a leading "." doubled, the last line ended, then
//                   "." CR LF. No CR but before LF and no LF but after CR reaches the wire.
// Attempt         — what one message's transaction came to: its failure, whether the server
//                   had taken the message (250 to the end of the data) and that reply, and
//                   whether trying again could change the answer. A 5xx reply and an address with CR or LF
//                   are permanent; the others (4xx, connection, time limits, TLS, a stop) are not.
// TlsUse          — whether STARTTLS is used when offered, whether it must be offered, whether
//                   the certificate is verified, and the words a certificate failure ends with
//                   (which setting would change it).
// TlsState        — what the open session is: plain text, TLS with the certificate verified, or
//                   TLS unverified.
// Session::open() — connects, reads the greeting, EHLO (HELO when refused), STARTTLS when
//                   offered and wanted. Null on failure, with the failure in `failed`; a
//                   refusal is followed by QUIT. A server that does not offer STARTTLS where
//                   it is required fails the attempt, as a failure that may pass.
// Session::tls()  — the session's TlsState.
// Session::greeting() — the server's greeting, "220 " and its text.
// Session::send() — one message: MAIL, RCPT, DATA, the data. A refusal of MAIL, RCPT or DATA
//                   is followed by RSET, so that the session can carry the next message.
// Session::usable()— whether another message may follow on this session.
// Session::eightBitMime() — whether the server offered 8BITMIME, so that 8-bit data may go
//                   (MAIL then says BODY=8BITMIME); without it a message must be 7-bit.
// Session::quit() — QUIT, expecting 221; a session that is no longer usable is just closed.
// A reply with another code than expected fails with "<code> <text>", the lines of its text
// joined by LF.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "mailer/timeouts.h"
#include "util/error.h"

namespace mailer {

class Transport;

struct Envelope {
  std::string_view sender;
  std::string_view recipient;
  std::string_view message;
};

struct Attempt {
  util::Status status;     // any step's failure
  bool accepted = false;   // 250 after the data: the server has the message, whatever came next
  bool permanent = false;  // a failure that the same attempt later would meet again
  std::string reply;       // the reply that accepted the message, "250 " and its text
};

util::Status validateLine(std::string_view argument);
std::string dotStuff(std::string_view message);

struct TlsUse {
  bool use = true;
  bool required = false;
  bool verify = true;
  std::string hint;  // put after a certificate failure, in parentheses
};

enum class TlsState { Plain, Verified, Unverified };

class Session {
 public:
  static std::unique_ptr<Session> open(const std::string& host, const std::string& port, const Timeouts& timeouts,
                                       const std::atomic<bool>* cancelled, Attempt& failed,
                                       const TlsUse& tls = TlsUse{});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Attempt send(const Envelope& envelope);
  bool usable() const { return usable_; }
  TlsState tls() const { return tls_; }
  const std::string& greeting() const { return greeting_; }
  bool eightBitMime() const { return eightBit_; }
  util::Status quit();

 private:
  struct Extensions;
  Session(std::unique_ptr<Transport> conn, const Timeouts& timeouts, Deadline attemptEnd);

  std::unique_ptr<Transport> conn_;
  Timeouts timeouts_;
  Deadline attemptEnd_;
  bool fresh_ = true;  // no message yet: the first one shares the opening's attempt window
  bool usable_ = true;
  bool eightBit_ = false;
  bool smtpUtf8_ = false;
  TlsState tls_ = TlsState::Plain;
  std::string greeting_;
};

}  // namespace mailer
