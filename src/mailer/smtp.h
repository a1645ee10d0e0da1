// The SMTP dialogue of one delivery (RFC 5321), without authentication. The client always
// names itself "localhost" and switches to TLS whenever the server offers STARTTLS.
//
// Envelope     — envelope sender, the one recipient text and the message bytes.
// validateLine()— refuses a command argument that holds CR or LF.
// dotStuff()   — the message as DATA carries it: a leading "." doubled, a bare LF sent as
//                CR LF, the last line ended, then "." CR LF.
// sendMail()   — one whole exchange with the server at host and port: greeting, EHLO (HELO when
//                refused), STARTTLS when offered, MAIL, RCPT, DATA, QUIT. A reply with another
//                code than expected fails with "<code> <text>", the lines of its text joined by LF.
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

util::Status validateLine(std::string_view argument);
std::string dotStuff(std::string_view message);
util::Status sendMail(const std::string& host, const std::string& port, const Envelope& envelope,
                      const Timeouts& timeouts);

}  // namespace mailer
