// The SMTP dialogue of one delivery (RFC 5321), without authentication. The client always
// names itself "localhost" and switches to TLS whenever the server offers STARTTLS.
//
// Envelope     — envelope sender, the one recipient text and the message bytes.
// validateLine()— refuses a command argument that holds CR or LF.
// dotStuff()   — the message as DATA carries it: a leading "." doubled, a bare LF sent as
//                CR LF, the last line ended, then "." CR LF.
// Attempt      — what one exchange came to: its failure, whether the server had taken the
//                message by then, and whether trying again could change the answer.
// sendMail()   — one whole exchange with the server at host and port: greeting, EHLO (HELO when
//                refused), STARTTLS when offered, MAIL, RCPT, DATA, QUIT. A reply with another
//                code than expected fails with "<code> <text>", the lines of its text joined by LF.
//                A 5xx reply and an address with CR or LF are permanent failures; the others
//                (4xx, connection, time limits, TLS) are not.
#pragma once

#include <string>
#include <string_view>

#include "mailer/timeouts.h"
#include "util/error.h"

namespace mailer {

struct Envelope {
  std::string sender;
  std::string recipient;
  std::string message;
};

struct Attempt {
  util::Status status;     // any step's failure, QUIT's included
  bool accepted = false;   // 250 after the data: the server has the message, whatever came next
  bool permanent = false;  // a failure that the same attempt later would meet again
};

util::Status validateLine(std::string_view argument);
std::string dotStuff(std::string_view message);
Attempt sendMail(const std::string& host, const std::string& port, const Envelope& envelope, const Timeouts& timeouts);

}  // namespace mailer
