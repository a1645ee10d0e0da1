// Time limits of SMTP delivery. No limit is a guess at what a healthy relay needs: each is
// there so that a relay that stops answering, or answers one byte at a time, ends its attempt
// and lets the entry back off instead of holding its sender.
//
// Timeouts — opening the connection, the TLS handshake, each whole server reply (all lines of
//            a multi-line reply together; each write is bounded the same way), a whole
//            attempt (from the connection, or from MAIL for the later messages of a session,
//            until the data is sent), and the reply to the end of the data, which RFC 5321
//            (4.5.3.2.6) gives 10 minutes because the relay may be delivering it meanwhile;
//            and how long that reply is still awaited once the collector begins to stop (the
//            relay has the whole message by then: an answer cut off would send it twice),
//            within the 10 s the collector gives its mail at a stop.
// Deadline — a point on the steady clock.
#pragma once

#include <chrono>

namespace mailer {

using Deadline = std::chrono::steady_clock::time_point;

struct Timeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds handshake{10000};
  std::chrono::milliseconds reply{30000};
  std::chrono::milliseconds attempt{5 * 60 * 1000};
  std::chrono::milliseconds dataReply{10 * 60 * 1000};
  std::chrono::milliseconds dataReplyAfterStop{8000};
};

}  // namespace mailer
