// The bytes of one alert message, made once when the alert is queued: every attempt and every
// server entry then sends the same bytes (or, to a relay without 8BITMIME, their 7-bit form,
// the same header but for the transfer encoding), so a second copy that at-least-once
// delivery lets through carries the same Message-ID and Date as the first, and a reader (or a
// filter) can tell it for what it is.
//
// No line of a message is longer than 998 octets (RFC 5322 2.1.1), unless a single address
// is that long, and CR and LF stand only as the CR LF of a line end once dotStuff() has sent
// it (mailer/smtp.h): a CR or a LF alone in the body ends a line there too.
//
// formatMessageDate() — RFC 5322's date-time, "Tue, 05 Mar 2024 15:07:42 +0100 (CET)"; the
//                       zone's abbreviation follows in parentheses when the zone data names it
//                       with letters.
// newMessageId()      — "<seconds.random@host>", unique across hosts and restarts (64 random
//                       bits); a host name that could not stand in an address, or one longer
//                       than DNS allows, becomes "localhost".
// MessageHeader       — what the header lines say.
// buildMessage()      — From, To, Subject, Date, Message-ID, In-Reply-To and References (one
//                       thread per incident, RFC 5322 3.6.4), Auto-Submitted: auto-generated
//                       (RFC 3834: no vacation responder answers it), X-Trelvik-Host,
//                       -Service, -State and -Incident for filters (bytes other than printable
//                       ASCII as %XX), MIME-Version, X-Mailer, Content-Type and
//                       Content-Transfer-Encoding, a blank line, then the body. The subject is UTF-8 Base64 encoded
//                       words (RFC 2047): one on the Subject line when it fits there (39 bytes), else as many as it
//                       takes, each at most 75 characters and of whole characters, on continuation lines of at most 76.
//                       From and To stand as given unless one would pass 998 octets; then it is folded at its spaces.
//                       The body goes as it is, "8bit", unless it holds a line over 998 octets or a NUL; then it goes
//                       quoted-printable.
// encodeQuotedPrintable() — RFC 2045 6.7: "=XX" for "=", bytes over 126 and controls, and for
//                       a space or tab that ends a line; each line end (CR LF, CR, LF) as
//                       CR LF; soft breaks ("=" CR LF) keep every line at most 76 characters.
// sevenBitForm()      — the message as a relay without 8BITMIME takes it: an 8bit body of
//                       ASCII goes as it is under "7bit", one with other bytes (or a NUL)
//                       quoted-printable;
//                       every other header byte stays (the same Date, the same Message-ID).
//                       A message that is not 8bit comes back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/time.h"

namespace mailer {

std::string formatMessageDate(const util::LocalTime& t);
std::string newMessageId(std::int64_t unixSeconds, std::string_view host);

struct MessageHeader {
  std::string_view sender;
  std::string_view recipient;
  std::string_view subject;
  util::LocalTime date;
  std::string_view messageId;
  std::string_view inReplyTo{};  // empty: none
  std::string_view host{};       // X-Trelvik-Host, and the rest: empty, not said
  std::string_view service{};
  std::string_view state{};
  std::string_view incident{};
};

std::string buildMessage(const MessageHeader& header, std::string_view body);
std::string encodeQuotedPrintable(std::string_view text);
std::string sevenBitForm(std::string_view message);

}  // namespace mailer
