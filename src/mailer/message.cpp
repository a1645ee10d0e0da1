#include "mailer/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>

#include "util/strings.h"
#include "util/sys.h"

namespace mailer {

namespace {

// Zone data names some zones only by their offset ("+03", "-0330"); those, and a zone
// without any name, get no comment after the numeric offset.
bool hasLetterName(std::string_view zone) {
  if (zone.empty()) return false;
  return std::all_of(zone.begin(), zone.end(), [](char ch) { return std::isalpha(static_cast<unsigned char>(ch)); });
}

// A host name fit for the right side of a Message-ID (a dot-atom of letters, digits and hyphens).
bool fitsAnAddress(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '-' || ch == '.';
  });
}

}  // namespace

std::string formatMessageDate(const util::LocalTime& t) {
  const long off = t.offsetSeconds < 0 ? -t.offsetSeconds : t.offsetSeconds;
  std::string out = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} {}{:02}{:02}", util::WeekdayAbbrev(t.weekday),
                                t.day, util::MonthAbbrev(t.month), t.year, t.hour, t.minute, t.second,
                                t.offsetSeconds < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  if (hasLetterName(t.zone)) out += fmt::format(" ({})", t.zone);
  return out;
}

std::string newMessageId(std::int64_t unixSeconds, std::string_view host) {
  std::array<unsigned char, 8> random{};
  if (!util::sys::RandomBytes(random)) {
    // No kernel randomness (it never fails on a running Linux): the steady clock's
    // nanoseconds still tell two alerts of the same second apart.
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<unsigned char>(ns >> (8 * i));
  }
  std::string hex;
  for (const unsigned char b : random) hex += fmt::format("{:02x}", b);
  return fmt::format("<{}.{}@{}>", unixSeconds, hex, fitsAnAddress(host) ? host : "localhost");
}

std::string buildMessage(const MessageHeader& h, std::string_view body) {
  // The subject always travels encoded: whatever a service name or a translation holds,
  // it can neither break the header line nor add one.
  std::string m;
  m.reserve(384 + h.subject.size() * 2 + body.size());
  m += "From: ";
  m += h.sender;
  m += "\r\nTo: ";
  m += h.recipient;
  m += "\r\nSubject: =?UTF-8?B?";
  m += util::Base64Encode(h.subject);
  m += "?=\r\nDate: ";
  m += formatMessageDate(h.date);
  m += "\r\nMessage-ID: ";
  m += h.messageId;
  m += "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "X-Mailer: trelvik 1.0\r\n";
  m += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
  m += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  m += body;
  return m;
}

}  // namespace mailer
