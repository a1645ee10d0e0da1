#include "mailer/message.h"

#include <fmt/format.h>

#include <cctype>

#include "util/strings.h"

namespace mailer {

namespace {

// Zone data names some zones only by their offset ("+03", "-0330"); those, and a zone
// without any name, are written as a numeric offset, which mail readers understand.
bool hasLetterName(std::string_view zone) {
  if (zone.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(zone.front());
  return first != '+' && first != '-' && std::isdigit(first) == 0;
}

}  // namespace

std::string formatMessageDate(const util::LocalTime& t) {
  std::string out = fmt::format("{:02} {} {:02} {:02}:{:02} ", t.day, util::MonthAbbrev(t.month),
                                ((t.year % 100) + 100) % 100, t.hour, t.minute);
  if (hasLetterName(t.zone)) {
    out += t.zone;
  } else {
    const long off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
    out += fmt::format("{}{:02}{:02}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::string buildMessage(std::string_view sender, std::string_view recipient, std::string_view subject,
                         std::string_view body, const util::LocalTime& date) {
  // The subject always travels encoded: whatever a service name or a translation holds,
  // it can neither break the header line nor add one.
  std::string m;
  m.reserve(256 + subject.size() * 2 + body.size());
  m += "From: ";
  m += sender;
  m += "\r\nTo: ";
  m += recipient;
  m += "\r\nSubject: =?UTF-8?B?";
  m += util::Base64Encode(subject);
  m += "?=\r\nDate: ";
  m += formatMessageDate(date);
  m += "\r\n";
  m += "X-Mailer: trelvik 1.0\r\n";
  m += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  m += body;
  return m;
}

}  // namespace mailer
