// The bytes of one alert message, made once when the alert is queued: every attempt and every
// server entry then sends the same bytes, so a second copy that at-least-once delivery lets
// through carries the same Message-ID and Date as the first, and a reader (or a filter) can
// tell it for what it is.
//
// formatMessageDate() — RFC 5322's date-time, "Tue, 05 Mar 2024 15:07:42 +0100 (CET)"; the
//                       zone's abbreviation follows in parentheses when the zone data names it
//                       with letters.
// newMessageId()      — "<seconds.random@host>", unique across hosts and restarts (64 random
//                       bits); a host name that could not stand in an address becomes
//                       "localhost".
// MessageHeader       — what the header lines say.
// buildMessage()      — From, To, Subject (one UTF-8 Base64 encoded word), Date, Message-ID,
//                       MIME-Version, X-Mailer, Content-Type and Content-Transfer-Encoding, a
//                       blank line, then the body.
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
};

std::string buildMessage(const MessageHeader& header, std::string_view body);

}  // namespace mailer
